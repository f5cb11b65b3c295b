// Entries of the writer: local records byte by byte, names, DOS times,
// encryption, directories, the central directory they lead to, and what is
// left behind when reading, writing or allocating fails.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "alloc_hooks.h"
#include "test_util.h"
#include "test_writer_util.h"
#include "varkel.h"

using vtest::Bytes;
using wtest::Archive;
using wtest::Header;
using wtest::KeyStream;
using wtest::parse_archive;
using wtest::Writer;

namespace {

constexpr int64_t kMarch15 = 1710510330;  // 2024-03-15 13:45:30 UTC
constexpr uint16_t kMarch15Time = 0x6DAF, kMarch15Date = 0x586F;

// Runs the test inside a directory of its own, so that relative paths name
// files of that directory.
class ScopedCwd {
public:
    explicit ScopedCwd(const std::string &dir) {
        char buf[PATH_MAX];
        if (getcwd(buf, sizeof buf) == nullptr || chdir(dir.c_str()) != 0) std::abort();
        old_ = buf;
    }
    ~ScopedCwd() {
        if (chdir(old_.c_str()) != 0) std::abort();
    }

private:
    std::string old_;
};

class WriterTest : public testing::Test {
protected:
    vtest::TempDir dir;
    wtest::ScopedTz tz{"UTC"};

    std::string file(const std::string &name, const Bytes &contents, int64_t mtime = kMarch15) {
        std::string path = dir / name;
        vtest::write_file(path, contents);
        struct stat st;
        if (stat(path.c_str(), &st) != 0 || uint64_t(st.st_size) != contents.size())
            throw std::runtime_error("could not write all of " + path);
        vtest::set_mtime(path, mtime);
        return path;
    }
    std::string file(const std::string &name, const std::string &contents, int64_t mtime = kMarch15) {
        return file(name, wtest::bytes_of(contents), mtime);
    }
};

// The fields that a central header copies from its local header.
void expect_mirrors(const Header &local, const Header &central) {
    EXPECT_EQ(central.needed, local.needed);
    EXPECT_EQ(central.flags, local.flags);
    EXPECT_EQ(central.method, local.method);
    EXPECT_EQ(central.time, local.time);
    EXPECT_EQ(central.date, local.date);
    EXPECT_EQ(central.crc, local.crc);
    EXPECT_EQ(central.csize, local.csize);
    EXPECT_EQ(central.usize, local.usize);
    EXPECT_EQ(central.name, local.name);
    EXPECT_EQ(central.unicode_crc, local.unicode_crc);
    EXPECT_EQ(central.unicode_name, local.unicode_name);
    EXPECT_EQ(central.made_by, 0x032D);
    EXPECT_EQ(central.comment_length, 0);
    EXPECT_EQ(central.disk, 0);
    EXPECT_EQ(central.internal_attr, 0);
    EXPECT_EQ(uint64_t(central.full_offset()), uint64_t(local.at));
}

// --- the record of a.txt, every byte -----------------------------------

TEST_F(WriterTest, ATxtArchiveByteForByte) {
    file("a.txt", "abc");
    ScopedCwd cwd(dir.path());
    vtest::CaptureStream out;
    Writer zip(out.fp());
    ASSERT_EQ(zip.add_file("a.txt", nullptr), ZIP_OK);
    ASSERT_EQ(zip.close(), ZIP_OK);

    const Bytes expected = {
        // local file header: 30 + 5 + 9 + 5 = 49 bytes before the data
        0x50, 0x4b, 0x03, 0x04, 0x2d, 0x00, 0x00, 0x00, 0x00, 0x00,  // sig, needed 45, flags, method
        0xaf, 0x6d, 0x6f, 0x58,                                      // 13:45:30, 2024-03-15
        0xc2, 0x41, 0x24, 0x35, 3, 0, 0, 0, 3, 0, 0, 0,              // crc, sizes
        5, 0, 14, 0, 'a', '.', 't', 'x', 't',                        // n 5, extra 14, name
        0x75, 0x70, 10, 0, 1, 0xba, 0xf7, 0xeb, 0xc1, 'a', '.', 't', 'x', 't',  // Unicode Path
        'a', 'b', 'c',
        // central directory file header: 46 + 5 + 9 + 5 bytes, at 52
        0x50, 0x4b, 0x01, 0x02, 0x2d, 0x03, 0x2d, 0x00, 0x00, 0x00, 0x00, 0x00,  //
        0xaf, 0x6d, 0x6f, 0x58, 0xc2, 0x41, 0x24, 0x35, 3, 0, 0, 0, 3, 0, 0, 0,  //
        5, 0, 14, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0xb4, 0x01, 0, 0, 0, 0,       // attrs, offset 0
        'a', '.', 't', 'x', 't',                                                 //
        0x75, 0x70, 10, 0, 1, 0xba, 0xf7, 0xeb, 0xc1, 'a', '.', 't', 'x', 't',
        // ZIP64 end of central directory record, at 117
        0x50, 0x4b, 0x06, 0x06, 44, 0, 0, 0, 0, 0, 0, 0, 0x2d, 0x03, 0x2d, 0x00, 0, 0, 0, 0, 0, 0, 0, 0,
        1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 65, 0, 0, 0, 0, 0, 0, 0, 52, 0, 0, 0, 0, 0, 0, 0,
        // locator
        0x50, 0x4b, 0x06, 0x07, 0, 0, 0, 0, 117, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0,
        // end of central directory record
        0x50, 0x4b, 0x05, 0x06, 0, 0, 0, 0, 1, 0, 1, 0, 65, 0, 0, 0, 52, 0, 0, 0, 0, 0};
    EXPECT_EQ(out.bytes(), expected);
    EXPECT_EQ(zip.written(), expected.size());
}

// --- sizes and encryption ----------------------------------------------

struct SizeCase {
    size_t size;
    const char *password;  // null: not encrypted
};

class EntrySizes : public WriterTest, public testing::WithParamInterface<SizeCase> {};

// Each entry is written twice, so that each encrypted one must start its
// own key stream; the data decrypts with the key stream that decrypted the
// encryption header, whose last byte is the top byte of the CRC-32.
TEST_P(EntrySizes, RecordsCarrySizesCrcAndData) {
    const SizeCase &c = GetParam();
    const Bytes contents = vtest::pattern(c.size, uint32_t(c.size) + 7);
    const uint32_t crc = vtest::crc32_of(contents);
    std::string path = file("f.bin", contents);
    vtest::CaptureStream out;
    Writer zip(out.fp());
    ASSERT_EQ(zip.set_password(c.password), ZIP_OK);
    ASSERT_EQ(zip.add_file(path.c_str(), "f.bin"), ZIP_OK);
    ASSERT_EQ(zip.add_file(path.c_str(), "g.bin"), ZIP_OK);
    ASSERT_EQ(zip.close(), ZIP_OK);
    EXPECT_EQ(zip.written(), out.accepted());

    Archive a = parse_archive(out.bytes());
    ASSERT_EQ(a.locals.size(), 2u);
    ASSERT_EQ(a.centrals.size(), 2u);
    bool encrypted = c.password != nullptr;
    for (size_t i = 0; i < 2; ++i) {
        const Header &h = a.locals[i];
        EXPECT_EQ(h.needed, 45);
        EXPECT_EQ(h.flags, encrypted ? 1 : 0);
        EXPECT_EQ(h.method, 0);
        EXPECT_EQ(h.crc, crc);
        EXPECT_EQ(h.usize, c.size);
        EXPECT_EQ(h.csize, c.size + (encrypted ? 12 : 0));
        EXPECT_EQ(h.extra_ids, std::vector<uint16_t>{0x7075});
        if (encrypted) {
            KeyStream keys(c.password);
            Bytes plain = keys.decrypt(a.data[i]);
            EXPECT_EQ(plain[11], uint8_t(crc >> 24));
            EXPECT_TRUE(Bytes(plain.begin() + 12, plain.end()) == contents) << "entry " << i;
        } else {
            EXPECT_TRUE(a.data[i] == contents) << "entry " << i;
        }
        expect_mirrors(h, a.centrals[i]);
        EXPECT_EQ(a.centrals[i].external_attr, 0x01B40000u);
    }
    if (encrypted) {  // 11 random bytes each: the two headers differ
        EXPECT_NE(Bytes(a.data[0].begin(), a.data[0].begin() + 12), Bytes(a.data[1].begin(), a.data[1].begin() + 12));
    }
}

INSTANTIATE_TEST_SUITE_P(, EntrySizes,
                         testing::Values(SizeCase{0, nullptr}, SizeCase{1, nullptr}, SizeCase{0x10000, nullptr},
                                         SizeCase{0x10001, nullptr}, SizeCase{200000, nullptr},
                                         SizeCase{0, "pw"}, SizeCase{1, "pw"}, SizeCase{0x10000, "pw"},
                                         SizeCase{0x10001, "pw"}, SizeCase{200000, "secret"},
                                         SizeCase{1000, ""}));

TEST_F(WriterTest, EncryptedDirectoryIsItsEncryptionHeaderAlone) {
    vtest::CaptureStream out;
    Writer zip(out.fp());
    ASSERT_EQ(zip.set_password("pw"), ZIP_OK);
    ASSERT_EQ(zip.add_dir(dir.path().c_str(), "d"), ZIP_OK);
    ASSERT_EQ(zip.close(), ZIP_OK);
    Archive a = parse_archive(out.bytes());
    ASSERT_EQ(a.locals.size(), 1u);
    const Header &h = a.locals[0];
    EXPECT_EQ(h.flags, 1);
    EXPECT_EQ(h.crc, 0u);
    EXPECT_EQ(h.usize, 0u);
    EXPECT_EQ(h.csize, 12u);
    ASSERT_EQ(a.data[0].size(), 12u);
    EXPECT_EQ(KeyStream("pw").decrypt(a.data[0])[11], 0);
    expect_mirrors(h, a.centrals[0]);
    EXPECT_EQ(a.centrals[0].external_attr, 0x01FD0000u);
}

// --- names ---------------------------------------------------------------

struct NameCase {
    const char *utf8;
    const char *cp437;
};

class Names : public WriterTest, public testing::WithParamInterface<NameCase> {};

// The name field holds CP437 with "_" for what CP437 lacks; the Unicode Path
// field holds the name as given, with the CRC-32 of the CP437 bytes.
TEST_P(Names, Cp437FieldAndUnicodePath) {
    const NameCase &c = GetParam();
    std::string path = file("src", "x");
    vtest::CaptureStream out;
    Writer zip(out.fp());
    ASSERT_EQ(zip.add_file(path.c_str(), c.utf8), ZIP_OK);
    ASSERT_EQ(zip.close(), ZIP_OK);
    Archive a = parse_archive(out.bytes());
    ASSERT_EQ(a.centrals.size(), 1u);
    const size_t n = std::strlen(c.cp437), u = std::strlen(c.utf8);
    for (const Header &h : {a.locals[0], a.centrals[0]}) {
        EXPECT_EQ(wtest::str(h.name), c.cp437);
        EXPECT_EQ(h.name_length, n);
        EXPECT_EQ(h.extra_length, u + 9);
        EXPECT_EQ(h.unicode_size, u + 5);
        EXPECT_EQ(h.unicode_version, 1);
        EXPECT_EQ(h.unicode_crc, vtest::crc32_of(c.cp437, n));
        EXPECT_EQ(h.unicode_name, c.utf8);
        EXPECT_EQ(h.end - h.at, (h.central ? 46 : 30) + n + 9 + u);
    }
}

INSTANTIATE_TEST_SUITE_P(, Names,
                         testing::Values(NameCase{"plain.txt", "plain.txt"},
                                         NameCase{"\xC3\xA9 \xC3\xBC \xC3\xB1.txt", "\x82 \x81 \xA4.txt"},  // é ü ñ
                                         NameCase{"\xE6\x97\xA5\xE6\x9C\xAC.txt", "__.txt"},                // 日本
                                         NameCase{"\xF0\x9F\x98\x80", "_"},                                 // emoji
                                         NameCase{"\xC3\x84/\xE6\x97\xA5/\xF0\x9F\x98\x80x", "\x8E/_/_x"},
                                         NameCase{"/x/../y\\z", "/x/../y\\z"}));  // stored as given

// The Unicode Path CRC is that of the CP437 bytes, here a fixed value.
TEST_F(WriterTest, UnicodePathCrcIsOfTheCp437Name) {
    std::string path = file("src", "x");
    vtest::CaptureStream out;
    Writer zip(out.fp());
    ASSERT_EQ(zip.add_file(path.c_str(), "\xC3\xA9/\xE6\x97\xA5"), ZIP_OK);  // é/日 -> 0x82 / _
    ASSERT_EQ(zip.close(), ZIP_OK);
    Archive a = parse_archive(out.bytes());
    EXPECT_EQ(wtest::str(a.locals[0].name), "\x82/_");
    EXPECT_EQ(a.locals[0].unicode_crc, vtest::crc32_of("\x82/_", 3));
    EXPECT_NE(a.locals[0].unicode_crc, vtest::crc32_of("\xC3\xA9/\xE6\x97\xA5", 6));
}

// --- DOS time and date -------------------------------------------------

struct TimeCase {
    const char *tz;
    int64_t mtime;
    uint16_t time, date;
};

class DosTimes : public WriterTest, public testing::WithParamInterface<TimeCase> {};

TEST_P(DosTimes, FromTheModificationTimeInLocalTime) {
    const TimeCase &c = GetParam();
    wtest::ScopedTz tz(c.tz);
    std::string path = file("f", "x", c.mtime);
    vtest::CaptureStream out;
    Writer zip(out.fp());
    ASSERT_EQ(zip.add_file(path.c_str(), "f"), ZIP_OK);
    ASSERT_EQ(zip.add_dir(path.c_str(), "d"), ZIP_OK);  // a directory entry takes the time the same way
    ASSERT_EQ(zip.close(), ZIP_OK);
    Archive a = parse_archive(out.bytes());
    for (const Header &h : {a.locals[0], a.locals[1], a.centrals[0], a.centrals[1]}) {
        EXPECT_EQ(h.time, c.time) << std::hex << h.time;
        EXPECT_EQ(h.date, c.date) << std::hex << h.date;
    }
}

INSTANTIATE_TEST_SUITE_P(, DosTimes,
                         testing::Values(TimeCase{"UTC", kMarch15, kMarch15Time, kMarch15Date},
                                         TimeCase{"UTC", 1710496859, 0x5020, 0x586F},  // 10:00:59 -> 10:01:00
                                         TimeCase{"UTC", 1710547199, 0x0000, 0x5870},  // 23:59:59 -> next day
                                         TimeCase{"UTC", 315532802, 0x0001, 0x0021},   // 1980-01-01 00:00:02
                                         TimeCase{"UTC", 315532798, 0x0000, 0x0021},   // 1979-12-31 23:59:58
                                         TimeCase{"UTC", 0, 0x0000, 0x0021},           // 1970
                                         TimeCase{"UTC", -86401, 0x0000, 0x0021},      // 1969
                                         TimeCase{"EST5", kMarch15, 0x45AF, kMarch15Date},  // 08:45:30
                                         TimeCase{"UTC-9", 1710547199, 0x4800, 0x5870}));  // 09:00:00 next day

TEST_F(WriterTest, DosTimeLeavesTheSharedLocaltimeBufferAlone) {
    time_t probe = 1000000000;  // 2001-09-09
    struct tm *shared = localtime(&probe);
    ASSERT_NE(shared, nullptr);
    const struct tm before = *shared;
    std::string path = file("f", "x");
    vtest::CaptureStream out;
    Writer zip(out.fp());
    ASSERT_EQ(zip.add_file(path.c_str(), "f"), ZIP_OK);
    EXPECT_EQ(shared->tm_year, before.tm_year);
    EXPECT_EQ(shared->tm_yday, before.tm_yday);
    EXPECT_EQ(shared->tm_sec, before.tm_sec);
    EXPECT_EQ(zip.close(), ZIP_OK);
}

// --- add_dir -------------------------------------------------------------

struct DirCase {
    const char *path;  // relative to the test's directory
    const char *name;
    const char *entry;
    bool new_string;  // the slash is appended to a new copy
    bool has_time;    // the path exists
};

class DirNames : public WriterTest, public testing::WithParamInterface<DirCase> {};

TEST_P(DirNames, NameEndsInSlash) {
    const DirCase &c = GetParam();
    ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
    vtest::set_mtime(dir / "d", kMarch15);
    file("f.txt", "data");
    ScopedCwd cwd(dir.path());
    vtest::CaptureStream out;
    Writer zip(out.fp());
    uint64_t attempts = varkel_support::alloc_attempts();
    ASSERT_EQ(zip.add_dir(c.path, c.name), ZIP_OK);
    // the entry, its CP437 copy and its UTF-8 copy, and the name with "/"
    EXPECT_EQ(varkel_support::alloc_attempts() - attempts, c.new_string ? 4u : 3u);
    ASSERT_EQ(zip.close(), ZIP_OK);
    Archive a = parse_archive(out.bytes());
    ASSERT_EQ(a.centrals.size(), 1u);
    const Header &h = a.locals[0];
    EXPECT_EQ(h.unicode_name, c.entry);
    EXPECT_EQ(wtest::str(h.name), c.entry);
    EXPECT_EQ(h.flags, 0);
    EXPECT_EQ(h.crc, 0u);
    EXPECT_EQ(h.csize, 0u);
    EXPECT_EQ(h.usize, 0u);
    EXPECT_TRUE(a.data[0].empty());
    EXPECT_EQ(h.time, c.has_time ? kMarch15Time : 0);
    EXPECT_EQ(h.date, c.has_time ? kMarch15Date : 0);
    expect_mirrors(h, a.centrals[0]);
    EXPECT_EQ(a.centrals[0].external_attr, 0x01FD0000u);
}

INSTANTIATE_TEST_SUITE_P(, DirNames,
                         testing::Values(DirCase{"d", nullptr, "d/", true, true},
                                         DirCase{"d/", nullptr, "d/", false, true},
                                         DirCase{"d", "x/y", "x/y/", true, true},
                                         DirCase{"d", "x/", "x/", false, true},
                                         DirCase{"d", "", "/", true, true},
                                         DirCase{"f.txt", "n", "n/", true, true},  // never opened
                                         DirCase{"missing", nullptr, "missing/", true, false},
                                         DirCase{"missing", "m", "m/", true, false}));

TEST_F(WriterTest, NullPathsRefused) {
    vtest::CaptureStream out;
    Writer zip(out.fp());
    EXPECT_EQ(zip.add_dir(nullptr, "n"), ZIP_ERR_FAILED);
    EXPECT_EQ(zip.add_dir(nullptr, nullptr), ZIP_ERR_FAILED);
    EXPECT_EQ(zip.add_file(nullptr, "n"), ZIP_ERR_FAILED);
    EXPECT_EQ(zip.add(false, nullptr, nullptr), ZIP_ERR_FAILED);
    EXPECT_EQ(zip.add(true, nullptr, "d/"), ZIP_ERR_FAILED);
    // The name with "/" appended cannot be made.
    varkel_support::alloc_fail_at(1);
    EXPECT_EQ(zip.add_dir(dir.path().c_str(), "n"), ZIP_ERR_FAILED);
    EXPECT_TRUE(varkel_support::alloc_failure_hit());
    varkel_support::alloc_fail_at(1);
    EXPECT_EQ(zip.add_dir("nodir", nullptr), ZIP_ERR_FAILED);
    EXPECT_EQ(out.accepted(), 0u);
    EXPECT_EQ(zip.written(), 0u);
    EXPECT_FALSE(zip.has_files());
}

// --- failures of add ----------------------------------------------------

TEST_F(WriterTest, MissingFileChangesNothing) {
    std::string path = file("a", "a");
    vtest::CaptureStream out;
    Writer zip(out.fp());
    ASSERT_EQ(zip.add_file(path.c_str(), "a"), ZIP_OK);
    const Bytes before = out.bytes();
    const int fds = wtest::open_fd_count();
    EXPECT_EQ(zip.add_file((dir / "nope").c_str(), "nope"), ZIP_ERR_OPEN);
    EXPECT_EQ(zip.add(false, (dir / "nope").c_str(), nullptr), ZIP_ERR_OPEN);
    EXPECT_EQ(out.bytes(), before);
    EXPECT_EQ(zip.written(), before.size());
    EXPECT_EQ(wtest::open_fd_count(), fds);
    ASSERT_EQ(zip.close(), ZIP_OK);
    Archive a = parse_archive(out.bytes());
    ASSERT_EQ(a.centrals.size(), 1u);
    EXPECT_EQ(a.centrals[0].unicode_name, "a");
}

// An entry whose writing falls short at `limit`, after one that succeeded:
// although the stream accepts again after the short write, the writer
// writes nothing more, neither a later entry nor the central directory, and
// returns the failure each time. What the stream holds is the first entry
// and the broken one's bytes up to the limit.
void short_write_between(const std::string &path, uint64_t entry_start, uint64_t limit, const char *password) {
    vtest::CaptureStream out(entry_start);
    Writer zip(out.fp());
    ASSERT_EQ(zip.add_file(path.c_str(), "before"), ZIP_OK);
    ASSERT_EQ(zip.written(), entry_start);
    const Bytes before = out.bytes();
    out.set_limit(limit);
    ASSERT_EQ(zip.set_password(password), ZIP_OK);
    EXPECT_EQ(zip.add_file(path.c_str(), "broken"), ZIP_ERR_WRITE) << "limit " << limit;
    EXPECT_EQ(out.accepted(), limit);
    EXPECT_EQ(zip.written(), limit) << "every byte that reached the stream is counted";
    out.set_limit(UINT64_MAX);
    ASSERT_EQ(zip.set_password(nullptr), ZIP_OK);
    EXPECT_EQ(zip.add_file(path.c_str(), "after"), ZIP_ERR_WRITE);
    EXPECT_EQ(zip.close(), ZIP_ERR_WRITE);
    EXPECT_EQ(out.accepted(), limit);
    EXPECT_EQ(zip.written(), limit);
    EXPECT_FALSE(zip.has_files());
    EXPECT_TRUE(std::equal(before.begin(), before.end(), out.bytes().begin()));
    EXPECT_EQ(wtest::parse_local(out.bytes(), 0).unicode_name, "before");
}

// Every byte of the local record, then points inside and between the data
// chunks of a file of two buffers.
TEST_F(WriterTest, ShortWriteAnywhereInAnEntry) {
    const size_t size = 0x10001;
    std::string path = file("f", vtest::pattern(size));
    const uint64_t entry = 30 + 6 + 9 + 6 + size;  // "before"
    const uint64_t header = 30 + 6 + 9 + 6;        // "broken"
    for (const char *password : {static_cast<const char *>(nullptr), "pw"}) {
        uint64_t data_start = header + (password != nullptr ? 12 : 0);
        std::vector<uint64_t> limits;
        for (uint64_t i = 0; i <= data_start; ++i) limits.push_back(i);
        for (uint64_t i : {uint64_t(1), uint64_t(0x8000), uint64_t(0xFFFF), uint64_t(0x10000), uint64_t(size - 1)})
            limits.push_back(data_start + i);
        for (uint64_t limit : limits) {
            SCOPED_TRACE(testing::Message() << "password " << (password ? password : "none") << ", limit " << limit);
            short_write_between(path, entry, entry + limit, password);
            if (HasFatalFailure()) return;
        }
    }
}

// --- the writer latches ------------------------------------------------

// What ends the writer's writing: a failed write or allocation (latched), or
// a close() that succeeded.
struct LatchCase {
    const char *label;
    std::function<int32_t(Writer &, vtest::CaptureStream &, const std::string &)> end;
    int32_t result;        // of `end`, and of every later close()
    int32_t add_result;    // of every later add
};

class Latch : public WriterTest, public testing::WithParamInterface<LatchCase> {};

// After it, on a stream that would accept again, every add and every
// close() returns the case's code and writes nothing; the list stays empty.
TEST_P(Latch, LaterCallsWriteNothing) {
    const LatchCase &c = GetParam();
    std::string path = file("f", vtest::pattern(100, 1));
    vtest::CaptureStream out;
    Writer zip(out.fp());
    ASSERT_EQ(c.end(zip, out, path), c.result);
    varkel_support::alloc_fail_at(0);
    out.set_limit(UINT64_MAX);
    const Bytes after_end = out.bytes();
    Bytes source_bytes = {1, 2, 3};
    FILE *source = fmemopen(source_bytes.data(), source_bytes.size(), "rb");
    ASSERT_NE(source, nullptr);
    const struct {
        const char *label;
        std::function<int32_t()> run;
        int32_t want;
    } later[] = {
        {"add_file", [&] { return zip.add_file(path.c_str(), "g"); }, c.add_result},
        {"add_dir", [&] { return zip.add_dir(dir.path().c_str(), "d"); }, c.add_result},
        {"add", [&] { return zip.add(false, path.c_str(), nullptr); }, c.add_result},
        {"add_stream", [&] { return zip.add_stream(source, "s", kMarch15, 0644); }, c.add_result},
        {"close", [&] { return zip.close(); }, c.result},
        {"add_file after close", [&] { return zip.add_file(path.c_str(), "h"); }, c.add_result},
        {"close again", [&] { return zip.close(); }, c.result},
    };
    for (const auto &call : later) {
        EXPECT_EQ(call.run(), call.want) << call.label;
        EXPECT_EQ(out.bytes(), after_end) << call.label;
        EXPECT_EQ(zip.written(), after_end.size()) << call.label;
    }
    EXPECT_EQ(ftell(source), 0) << "the source is not read";
    fclose(source);
    EXPECT_FALSE(zip.has_files());
    EXPECT_EQ(zip.held(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    , Latch,
    testing::Values(
        LatchCase{"closed",
                  [](Writer &z, vtest::CaptureStream &, const std::string &p) {
                      EXPECT_EQ(z.add_file(p.c_str(), "a"), ZIP_OK);
                      return z.close();
                  },
                  ZIP_OK, ZIP_ERR_FAILED},
        LatchCase{"closed without entries", [](Writer &z, vtest::CaptureStream &, const std::string &) { return z.close(); },
                  ZIP_OK, ZIP_ERR_FAILED},
        LatchCase{"short write in an entry",
                  [](Writer &z, vtest::CaptureStream &out, const std::string &p) {
                      out.set_limit(40);
                      return z.add_file(p.c_str(), "a");
                  },
                  ZIP_ERR_WRITE, ZIP_ERR_WRITE},
        LatchCase{"short write in close",
                  [](Writer &z, vtest::CaptureStream &out, const std::string &p) {
                      EXPECT_EQ(z.add_file(p.c_str(), "a"), ZIP_OK);
                      out.set_limit(out.accepted() + 10);
                      return z.close();
                  },
                  ZIP_ERR_WRITE, ZIP_ERR_WRITE},
        LatchCase{"no memory in an add",
                  [](Writer &z, vtest::CaptureStream &, const std::string &p) {
                      varkel_support::alloc_fail_at(1);
                      return z.add_file(p.c_str(), "a");
                  },
                  ZIP_ERR_NOMEM, ZIP_ERR_NOMEM},
        LatchCase{"no memory for the password",  // else the next entry would go out in the clear
                  [](Writer &z, vtest::CaptureStream &, const std::string &) {
                      varkel_support::alloc_fail_at(1);
                      return z.set_password("pw");
                  },
                  ZIP_ERR_NOMEM, ZIP_ERR_NOMEM},
        LatchCase{"no memory in close",
                  [](Writer &z, vtest::CaptureStream &, const std::string &p) {
                      EXPECT_EQ(z.add_file(p.c_str(), "a"), ZIP_OK);
                      varkel_support::alloc_fail_at(1);
                      return z.close();
                  },
                  ZIP_ERR_NOMEM, ZIP_ERR_NOMEM}),
    [](const testing::TestParamInfo<LatchCase> &info) {
        std::string name = info.param.label;
        for (char &ch : name)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

struct AllocCase {
    bool is_dir;
    const char *password;
    uint64_t allocations;  // made by a successful call
};

class AllocFailures : public WriterTest, public testing::WithParamInterface<AllocCase> {};

// Each allocation of add in turn fails: nothing is written, nothing listed,
// nothing leaked, and the source file is closed again.
TEST_P(AllocFailures, EachAllocationOfAdd) {
    const AllocCase &c = GetParam();
    std::string path = file("f", vtest::pattern(0x10001));
    auto add = [&](Writer &zip) {
        return c.is_dir ? zip.add_dir(path.c_str(), "d") : zip.add_file(path.c_str(), "f");
    };
    {
        vtest::CaptureStream out;
        Writer zip(out.fp());
        ASSERT_EQ(zip.set_password(c.password), ZIP_OK);
        uint64_t attempts = varkel_support::alloc_attempts();
        ASSERT_EQ(add(zip), ZIP_OK);
        ASSERT_EQ(varkel_support::alloc_attempts() - attempts, c.allocations);
    }
    for (uint64_t k = 1; k <= c.allocations; ++k) {
        SCOPED_TRACE(testing::Message() << "allocation " << k);
        vtest::CaptureStream out;
        const long live = varkel_support::alloc_live_blocks();
        const int fds = wtest::open_fd_count();
        {
            Writer zip(out.fp());
            ASSERT_EQ(zip.set_password(c.password), ZIP_OK);
            varkel_support::alloc_fail_at(k);
            // add_dir gives its own code when the name with "/" cannot be made
            EXPECT_EQ(add(zip), c.is_dir && k == 1 ? ZIP_ERR_FAILED : ZIP_ERR_NOMEM);
            EXPECT_TRUE(varkel_support::alloc_failure_hit());
            EXPECT_EQ(out.accepted(), 0u);
            EXPECT_EQ(zip.written(), 0u);
            EXPECT_FALSE(zip.has_files());
            EXPECT_EQ(wtest::open_fd_count(), fds);
        }
        EXPECT_EQ(varkel_support::alloc_live_blocks(), live);
    }
}

INSTANTIATE_TEST_SUITE_P(, AllocFailures,
                         testing::Values(AllocCase{false, nullptr, 3}, AllocCase{false, "pw", 3},
                                         AllocCase{true, nullptr, 4}, AllocCase{true, "pw", 4}));

// --- read errors and files that change between the two passes ----------

TEST_F(WriterTest, ReadErrorInFirstPassWritesNothing) {
    // A directory opens for reading, but every read of it fails.
    std::string sub = dir / "sub";
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    vtest::CaptureStream out;
    Writer zip(out.fp());
    const int fds = wtest::open_fd_count();
    EXPECT_EQ(zip.add_file(sub.c_str(), "sub"), ZIP_ERR_OPEN);
    EXPECT_EQ(wtest::open_fd_count(), fds);
    EXPECT_EQ(out.accepted(), 0u);
    EXPECT_EQ(zip.written(), 0u);
    EXPECT_FALSE(zip.has_files());
    ASSERT_EQ(zip.close(), ZIP_OK);
    EXPECT_EQ(parse_archive(out.bytes()).centrals.size(), 0u);
}

struct FifoCase {
    size_t size;
    int32_t result;
};

class Fifos : public WriterTest, public testing::WithParamInterface<FifoCase> {};

// A pipe cannot be read twice: what fits in the buffer needs no second
// read; more than that cannot be rewound and is refused unwritten.
TEST_P(Fifos, ReadOnceOrRefused) {
    const FifoCase &c = GetParam();
    std::string path = dir / "fifo";
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    const Bytes contents = vtest::pattern(c.size, 3);
    std::thread feeder([&] {
        FILE *w = fopen(path.c_str(), "wb");
        if (w == nullptr) return;
        if (!contents.empty()) fwrite(contents.data(), 1, contents.size(), w);
        fclose(w);
    });
    vtest::CaptureStream out;
    Writer zip(out.fp());
    int32_t rc = zip.add_file(path.c_str(), "fifo");
    feeder.join();
    EXPECT_EQ(rc, c.result);
    if (c.result != ZIP_OK) {
        EXPECT_EQ(out.accepted(), 0u);
        EXPECT_EQ(zip.written(), 0u);
    }
    ASSERT_EQ(zip.close(), ZIP_OK);
    Archive a = parse_archive(out.bytes());
    ASSERT_EQ(a.centrals.size(), c.result == ZIP_OK ? 1u : 0u);
    if (c.result == ZIP_OK) {
        EXPECT_EQ(a.locals[0].crc, vtest::crc32_of(contents));
        EXPECT_TRUE(a.data[0] == contents);
    }
}

INSTANTIATE_TEST_SUITE_P(, Fifos,
                         testing::Values(FifoCase{0, ZIP_OK}, FifoCase{100, ZIP_OK}, FifoCase{0x10000, ZIP_OK},
                                         FifoCase{0x10001, ZIP_ERR_OPEN}, FifoCase{0x30000, ZIP_ERR_OPEN}));

// Runs `action` once, at the moment the CP437 copy of the entry name is
// freed: after the local header is written and before the data is copied,
// that is between the two passes over the file.
class BetweenPasses {
public:
    BetweenPasses(std::string name, std::function<void()> action) : name_(std::move(name)), action_(action) {
        varkel_support::alloc_set_free_observer(&BetweenPasses::observe, this);
    }
    ~BetweenPasses() { varkel_support::alloc_set_free_observer(nullptr, nullptr); }
    bool ran() const { return ran_; }

private:
    static void observe(const void *block, size_t size, void *context) {
        BetweenPasses *self = static_cast<BetweenPasses *>(context);
        if (self->ran_ || size != self->name_.size() + 1 || std::memcmp(block, self->name_.c_str(), size) != 0)
            return;
        self->ran_ = true;
        self->action_();
    }
    std::string name_;
    std::function<void()> action_;
    bool ran_ = false;
};

// Makes every later read of the open file `path` fail, by putting a
// write-only descriptor in the place of the one the writer reads.
void break_reads_of(const std::string &path) {
    char *wanted = realpath(path.c_str(), nullptr);
    ASSERT_NE(wanted, nullptr);
    int replaced = 0;
    for (int fd = 3; fd < 1024; ++fd) {
        char link[64], target[PATH_MAX];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t n = readlink(link, target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = 0;
        if (std::strcmp(target, wanted) != 0) continue;
        int sink = open("/dev/null", O_WRONLY);
        ASSERT_GE(sink, 0);
        ASSERT_EQ(dup2(sink, fd), fd);
        close(sink);
        ++replaced;
    }
    free(wanted);
    ASSERT_EQ(replaced, 1);
}

enum class Change { Shrink, Append, Rewrite, GrowRewritten, ReadError };

struct ChangeCase {
    Change change;
    const char *password;
    int32_t result;
};

class ChangedBetweenPasses : public WriterTest, public testing::WithParamInterface<ChangeCase> {};

// The record is exactly as long as its header says whatever the file does,
// so the records after it are found; the entry is listed only when the
// bytes written are the ones the header describes.
TEST_P(ChangedBetweenPasses, RecordKeepsItsAnnouncedLength) {
    const ChangeCase &c = GetParam();
    const size_t size = 0x18000;
    const Bytes original = vtest::pattern(size, 1);
    std::string path = file("f", original);
    Bytes expected;  // the data the second pass finds, as written
    std::function<void()> action;
    switch (c.change) {
    case Change::Shrink:
        expected = Bytes(original.begin(), original.begin() + 0x11000);
        action = [&] { ASSERT_EQ(truncate(path.c_str(), 0x11000), 0); };
        break;
    case Change::Append:
        expected = original;
        action = [&] {
            Bytes longer = original;
            longer.resize(size + 0x9000, 0x5A);
            vtest::write_file(path, longer);
        };
        break;
    case Change::Rewrite:
        expected = vtest::pattern(size, 2);
        action = [&] { vtest::write_file(path, expected); };
        break;
    case Change::GrowRewritten: {
        Bytes bigger = vtest::pattern(size + 0x20000, 2);
        expected = Bytes(bigger.begin(), bigger.begin() + size);
        action = [&, bigger] { vtest::write_file(path, bigger); };
        break;
    }
    case Change::ReadError:
        action = [&] { break_reads_of(path); };
        break;
    }
    expected.resize(size, 0);  // zeros stand for what could not be read

    vtest::CaptureStream out;
    Writer zip(out.fp());
    ASSERT_EQ(zip.set_password(c.password), ZIP_OK);
    {
        BetweenPasses hook("changing", action);
        EXPECT_EQ(zip.add_file(path.c_str(), "changing"), c.result);
        ASSERT_TRUE(hook.ran());
    }
    EXPECT_EQ(zip.written(), out.accepted());
    ASSERT_EQ(zip.set_password(nullptr), ZIP_OK);
    std::string next = file("next", "next");
    ASSERT_EQ(zip.add_file(next.c_str(), "next"), ZIP_OK);
    ASSERT_EQ(zip.close(), ZIP_OK);

    Archive a = parse_archive(out.bytes());
    ASSERT_EQ(a.locals.size(), 2u);
    const Header &h = a.locals[0];
    EXPECT_EQ(h.crc, vtest::crc32_of(original));
    EXPECT_EQ(h.usize, size);
    Bytes data = a.data[0];
    if (c.password != nullptr) {
        data = KeyStream(c.password).decrypt(data);
        data.erase(data.begin(), data.begin() + 12);
    }
    EXPECT_TRUE(data == expected);
    std::vector<std::string> listed;
    for (const Header &central : a.centrals) listed.push_back(central.unicode_name);
    if (c.result == ZIP_OK) EXPECT_EQ(listed, (std::vector<std::string>{"changing", "next"}));
    else EXPECT_EQ(listed, std::vector<std::string>{"next"});
    EXPECT_EQ(a.centrals.back().offset, a.locals[1].at);
}

INSTANTIATE_TEST_SUITE_P(, ChangedBetweenPasses,
                         testing::Values(ChangeCase{Change::Shrink, nullptr, ZIP_ERR_CRC},
                                         ChangeCase{Change::Shrink, "pw", ZIP_ERR_CRC},
                                         ChangeCase{Change::Append, nullptr, ZIP_OK},
                                         ChangeCase{Change::Rewrite, nullptr, ZIP_ERR_CRC},
                                         ChangeCase{Change::GrowRewritten, "pw", ZIP_ERR_CRC},
                                         ChangeCase{Change::ReadError, nullptr, ZIP_ERR_OPEN},
                                         ChangeCase{Change::ReadError, "pw", ZIP_ERR_OPEN}));

// --- names too long for the 16-bit fields --------------------------------

struct LongNameCase {
    bool is_dir;
    std::string name;  // as given; add_dir appends "/"
    int32_t result;
};

class LongNames : public WriterTest, public testing::WithParamInterface<LongNameCase> {};

std::string repeat(const std::string &unit, size_t count) {
    std::string s;
    for (size_t i = 0; i < count; ++i) s += unit;
    return s;
}

// Up to 65,498 bytes of UTF-8 fit every header field even beside the
// largest ZIP64 field; a longer name is refused before the file is opened
// (it does not exist here), anything is allocated or written.
TEST_P(LongNames, RefusedBeforeAnything) {
    const LongNameCase &c = GetParam();
    std::string path = c.result == ZIP_OK ? file("f", "x") : dir / "missing";
    vtest::CaptureStream out;
    Writer zip(out.fp());
    const long live = varkel_support::alloc_live_blocks();
    uint64_t attempts = varkel_support::alloc_attempts();
    int32_t rc = c.is_dir ? zip.add_dir(path.c_str(), c.name.c_str()) : zip.add_file(path.c_str(), c.name.c_str());
    ASSERT_EQ(rc, c.result);
    std::string entry = c.name + (c.is_dir ? "/" : "");
    if (rc != ZIP_OK) {
        EXPECT_EQ(out.accepted(), 0u);
        EXPECT_EQ(zip.written(), 0u);
        EXPECT_FALSE(zip.has_files());
        EXPECT_EQ(varkel_support::alloc_live_blocks(), live);
        if (!c.is_dir) {
            EXPECT_EQ(varkel_support::alloc_attempts(), attempts);
        }
        return;
    }
    ASSERT_EQ(zip.close(), ZIP_OK);
    Archive a = parse_archive(out.bytes());
    ASSERT_EQ(a.centrals.size(), 1u);
    for (const Header &h : {a.locals[0], a.centrals[0]}) {
        EXPECT_EQ(h.unicode_name, entry);
        EXPECT_EQ(h.extra_length, entry.size() + 9);
        EXPECT_EQ(h.unicode_size, entry.size() + 5);
    }
}

const std::string kE = "\xC3\xA9";  // é: two bytes of UTF-8, one of CP437

INSTANTIATE_TEST_SUITE_P(, LongNames,
                         testing::Values(LongNameCase{false, std::string(65498, 'a'), ZIP_OK},
                                         LongNameCase{false, std::string(65499, 'a'), ZIP_ERR_FAILED},
                                         LongNameCase{false, std::string(70000, 'a'), ZIP_ERR_FAILED},
                                         LongNameCase{false, repeat(kE, 32749), ZIP_OK},
                                         LongNameCase{false, repeat(kE, 32750), ZIP_ERR_FAILED},
                                         LongNameCase{true, std::string(65497, 'a'), ZIP_OK},
                                         LongNameCase{true, std::string(65498, 'a'), ZIP_ERR_FAILED}));

// The longest name beside a ZIP64 offset field in the central header.
TEST_F(WriterTest, LongestNameBesideZip64Offset) {
    std::string path = file("f", "x");
    std::string name(65498, 'n');
    vtest::CaptureStream out;
    Writer zip(out.fp());
    zip.pretend_written(0x100000000);
    ASSERT_EQ(zip.add_file(path.c_str(), name.c_str()), ZIP_OK);
    ASSERT_EQ(zip.close(), ZIP_OK);
    Archive a = parse_archive(out.bytes(), 0x100000000);
    ASSERT_EQ(a.centrals.size(), 1u);
    EXPECT_EQ(a.centrals[0].extra_length, 65498 + 9 + 12);
    EXPECT_EQ(a.centrals[0].zip64, std::vector<uint64_t>{0x100000000});
}

// --- the central directory of entries ---------------------------------

TEST_F(WriterTest, CentralDirectoryInOrderOfAdding) {
    std::string one = file("one.txt", "hello");
    std::string two = file("two.bin", vtest::pattern(0x10001));
    std::string empty = file("empty", "");
    vtest::CaptureStream out;
    Writer zip(out.fp());
    ASSERT_EQ(zip.add_file(one.c_str(), "one.txt"), ZIP_OK);
    ASSERT_EQ(zip.add_dir(dir.path().c_str(), "sub"), ZIP_OK);
    ASSERT_EQ(zip.set_password("pw"), ZIP_OK);
    ASSERT_EQ(zip.add_file(two.c_str(), "sub/two.bin"), ZIP_OK);
    ASSERT_EQ(zip.set_password(nullptr), ZIP_OK);
    ASSERT_EQ(zip.add_file(empty.c_str(), "sub/empty"), ZIP_OK);
    const uint64_t directory_start = zip.written();
    ASSERT_EQ(zip.close(), ZIP_OK);
    EXPECT_EQ(zip.written(), out.accepted());

    Archive a = parse_archive(out.bytes());
    ASSERT_EQ(a.centrals.size(), 4u);
    const std::vector<std::string> names = {"one.txt", "sub/", "sub/two.bin", "sub/empty"};
    const std::vector<uint16_t> flags = {0, 0, 1, 0};
    uint64_t directory_size = 0;
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(names[i]);
        const Header &c = a.centrals[i];
        EXPECT_EQ(c.unicode_name, names[i]);
        EXPECT_EQ(c.flags, flags[i]);
        expect_mirrors(a.locals[i], c);
        EXPECT_EQ(c.end - c.at, 46 + 2 * names[i].size() + 9);  // 46 + L + 9 + L
        EXPECT_EQ(c.extra_length, names[i].size() + 9);
        directory_size += c.end - c.at;
    }
    EXPECT_EQ(a.centrals[1].external_attr, 0x01FD0000u);
    EXPECT_EQ(a.centrals[2].csize, 0x10001u + 12);
    const wtest::EndRecords &e = a.end;
    EXPECT_EQ(e.zip64_dir_offset, directory_start);
    EXPECT_EQ(e.dir_offset, directory_start);
    EXPECT_EQ(e.zip64_dir_size, directory_size);
    EXPECT_EQ(e.dir_size, directory_size);
    EXPECT_EQ(e.zip64_entries, 4u);
    EXPECT_EQ(e.zip64_entries_disk, 4u);
    EXPECT_EQ(e.entries, 4);
    EXPECT_EQ(e.entries_disk, 4);
    EXPECT_EQ(e.locator_offset, e.at);
    EXPECT_EQ(e.zip64_record_size, 44u);
    EXPECT_EQ(e.zip64_made_by, 0x032D);
    EXPECT_EQ(e.zip64_needed, 45);
    EXPECT_EQ(e.locator_disks, 1u);
    EXPECT_EQ(e.comment_length, 0);
}

// close() fails at every byte of the central directory and the end records
// of two entries: what was written is a prefix of the whole archive, and
// the list and the password are gone.
TEST_F(WriterTest, ShortWriteAnywhereInTheCentralDirectory) {
    std::string one = file("one", "1"), two = file("two", "22");
    auto build = [&](vtest::CaptureStream &out, Writer &zip) {
        ASSERT_EQ(zip.add_file(one.c_str(), "one"), ZIP_OK);
        ASSERT_EQ(zip.add_dir(one.c_str(), "two"), ZIP_OK);
        ASSERT_EQ(zip.add_file(two.c_str(), nullptr), ZIP_OK);
        (void)out;
    };
    vtest::CaptureStream whole;
    Bytes archive;
    uint64_t directory_start;
    {
        Writer zip(whole.fp());
        build(whole, zip);
        directory_start = zip.written();
        ASSERT_EQ(zip.close(), ZIP_OK);
        archive = whole.bytes();
    }
    for (uint64_t limit = directory_start; limit < archive.size(); ++limit) {
        SCOPED_TRACE(testing::Message() << "limit " << limit);
        vtest::CaptureStream out(limit);
        Writer zip(out.fp());
        build(out, zip);
        ASSERT_EQ(zip.set_password("pw"), ZIP_OK);
        EXPECT_EQ(zip.close(), ZIP_ERR_WRITE);
        EXPECT_FALSE(zip.has_files());
        EXPECT_EQ(zip.held(), nullptr);
        EXPECT_EQ(zip.written(), limit);
        EXPECT_EQ(out.bytes(), Bytes(archive.begin(), archive.begin() + long(limit)));
    }
}

TEST_F(WriterTest, CloseOutOfMemoryForANameCopy) {
    std::string one = file("one", "1");
    for (uint64_t k : {1, 2}) {
        SCOPED_TRACE(testing::Message() << "allocation " << k);
        vtest::CaptureStream out;
        Writer zip(out.fp());
        ASSERT_EQ(zip.add_file(one.c_str(), "one"), ZIP_OK);
        ASSERT_EQ(zip.add_file(one.c_str(), "two"), ZIP_OK);
        const uint64_t start = zip.written();
        ASSERT_EQ(zip.set_password("pw"), ZIP_OK);
        varkel_support::alloc_fail_at(k);
        EXPECT_EQ(zip.close(), ZIP_ERR_NOMEM);
        EXPECT_FALSE(zip.has_files());
        EXPECT_EQ(zip.held(), nullptr);
        // nothing of the header whose name could not be made
        const uint64_t header = 46 + 3 + 9 + 3;
        EXPECT_EQ(zip.written(), start + (k - 1) * header);
        EXPECT_EQ(zip.written(), out.accepted());
    }
}

struct OffsetCase {
    uint64_t base;  // archive offset of the entry's local header
    bool encrypted;
};

class LargeOffsets : public WriterTest, public testing::WithParamInterface<OffsetCase> {};

// Offsets from 0xFFFFFFFF on stand in the ZIP64 field, alone when the sizes
// are small, and the end records give 0xFFFFFFFF for a directory that starts
// beyond 4 GiB.
TEST_P(LargeOffsets, OffsetAloneInZip64Field) {
    const OffsetCase &c = GetParam();
    std::string path = file("f", "abc");
    vtest::CaptureStream out;
    Writer zip(out.fp());
    zip.pretend_written(c.base);
    ASSERT_EQ(zip.set_password(c.encrypted ? "pw" : nullptr), ZIP_OK);
    ASSERT_EQ(zip.add_file(path.c_str(), "f"), ZIP_OK);
    const uint64_t directory_start = zip.written();
    ASSERT_EQ(zip.close(), ZIP_OK);
    Archive a = parse_archive(out.bytes(), c.base);
    ASSERT_EQ(a.centrals.size(), 1u);
    const Header &h = a.centrals[0];
    EXPECT_EQ(a.locals[0].extra_ids, std::vector<uint16_t>{0x7075});  // no local ZIP64 field
    EXPECT_EQ(h.csize, c.encrypted ? 15u : 3u);
    EXPECT_EQ(h.usize, 3u);
    if (c.base >= 0xFFFFFFFF) {
        EXPECT_EQ(h.offset, 0xFFFFFFFFu);
        EXPECT_EQ(h.extra_ids, (std::vector<uint16_t>{0x7075, 0x0001}));
        EXPECT_EQ(h.zip64_size, 8);
        EXPECT_EQ(h.zip64, std::vector<uint64_t>{c.base});
        EXPECT_EQ(h.extra_length, 1 + 9 + 12);
    } else {
        EXPECT_EQ(h.offset, c.base);
        EXPECT_EQ(h.extra_ids, std::vector<uint16_t>{0x7075});
        EXPECT_EQ(h.extra_length, 1 + 9);
    }
    const wtest::EndRecords &e = a.end;
    EXPECT_EQ(e.zip64_dir_offset, directory_start);
    EXPECT_EQ(e.dir_offset, directory_start > 0xFFFFFFFF ? 0xFFFFFFFF : directory_start);
    EXPECT_EQ(e.locator_offset, directory_start + e.zip64_dir_size);
    EXPECT_EQ(e.dir_size, e.zip64_dir_size);
    EXPECT_EQ(e.entries, 1);
}

INSTANTIATE_TEST_SUITE_P(, LargeOffsets,
                         testing::Values(OffsetCase{0xFFFFFF00, false},  // the directory still below 4 GiB
                                         OffsetCase{0xFFFFFFFE, false}, OffsetCase{0xFFFFFFFF, false},
                                         OffsetCase{0x123456789, false}, OffsetCase{0x123456789, true}));

// The 16-bit entry counts give 0xFFFF beyond 65,535 entries; the ZIP64
// record has the true count, and every header is listed in order.
TEST_F(WriterTest, MoreThan65535Entries) {
    const size_t count = 65537;
    vtest::CaptureStream out;
    Writer zip(out.fp());
    char name[16];
    for (size_t i = 0; i < count; ++i) {
        snprintf(name, sizeof name, "%05zx/", i);
        ASSERT_EQ(zip.add_dir("missing", name), ZIP_OK);
    }
    ASSERT_EQ(zip.close(), ZIP_OK);
    Archive a = parse_archive(out.bytes());
    EXPECT_EQ(a.end.entries, 0xFFFF);
    EXPECT_EQ(a.end.entries_disk, 0xFFFF);
    EXPECT_EQ(a.end.zip64_entries, count);
    EXPECT_EQ(a.end.zip64_entries_disk, count);
    ASSERT_EQ(a.centrals.size(), count);
    for (size_t i = 0; i < count; ++i) {
        snprintf(name, sizeof name, "%05zx/", i);
        ASSERT_EQ(a.centrals[i].unicode_name, name);
        ASSERT_EQ(a.centrals[i].offset, a.locals[i].at);
    }
}

}  // namespace
