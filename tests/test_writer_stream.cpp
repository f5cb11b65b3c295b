// Entries from streams the caller opened, the writer's switches for modes
// and UTF-8 names, names refused for not being UTF-8, times beyond what a
// DOS time can say, and a random source that fails.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "alloc_hooks.h"
#include "random_hooks.h"
#include "support.h"
#include "test_reader_util.h"
#include "test_util.h"
#include "test_writer_util.h"
#include "varkel.h"

using vtest::Bytes;
using wtest::Archive;
using wtest::Header;
using wtest::parse_archive;
using wtest::Writer;

namespace {

constexpr int64_t kMarch15 = 1710510330;  // 2024-03-15 13:45:30 UTC
constexpr uint16_t kMarch15Time = 0x6DAF, kMarch15Date = 0x586F;

class StreamTest : public testing::Test {
protected:
    vtest::TempDir dir;
    wtest::ScopedTz tz{"UTC"};
    void TearDown() override { varkel_support::random_reset(); }
    std::string file(const std::string &name, const Bytes &contents, mode_t mode = 0644) {
        std::string path = dir / name;
        vtest::write_file(path, contents);
        vtest::set_mtime(path, kMarch15);
        if (chmod(path.c_str(), mode) != 0) throw std::runtime_error("chmod " + path);
        return path;
    }
    // Adds one entry of ten pattern bytes, "f", or the directory "d/", in the
    // way `how` names: "file", "dir" or "stream", of that mode and time.
    void add_one(Writer &zip, const std::string &how, uint32_t mode, int64_t mtime) {
        if (how == "file") {
            std::string path = file("f", vtest::pattern(10, 1), mode_t(mode));
            vtest::set_mtime(path, mtime);
            ASSERT_EQ(zip.add_file(path.c_str(), "f"), ZIP_OK);
        } else if (how == "dir") {
            std::string d = dir / "d";
            ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
            ASSERT_EQ(chmod(d.c_str(), mode_t(mode)), 0);
            vtest::set_mtime(d, mtime);
            ASSERT_EQ(zip.add_dir(d.c_str(), "d"), ZIP_OK);
        } else {
            Bytes contents = vtest::pattern(10, 1);
            FILE *fp = fmemopen(contents.data(), contents.size(), "rb");
            ASSERT_EQ(zip.add_stream(fp, "f", mtime, mode), ZIP_OK);
            fclose(fp);
        }
    }
};

// What our reader makes of an archive: one entry per name, in order.
std::vector<rtest::EntryLog> read_back(const Bytes &archive, const char *password = nullptr) {
    rtest::Outcome o = rtest::read_archive(archive, rtest::kWhole, password);
    EXPECT_EQ(o.data, ZIP_OK);
    EXPECT_EQ(o.close, ZIP_OK);
    return o.entries;
}

// A stream over a byte vector through fopencookie, whose reads can be made
// to fail, whose seeks can be refused (as a pipe's are), and whose bytes can
// be replaced once it has been read to the end (a source that changes
// between the writer's two passes).
class CookieStream {
public:
    CookieStream(Bytes first, bool seekable = true) : bytes_(std::move(first)), seekable_(seekable) {
        cookie_io_functions_t io = {};
        io.read = &CookieStream::read;
        io.seek = &CookieStream::seek;
        fp_ = fopencookie(this, "rb", io);
    }
    ~CookieStream() {
        if (fp_ != nullptr) fclose(fp_);
    }
    FILE *fp() const { return fp_; }
    // Replaces the bytes once the first pass has read them all.
    void after_end(Bytes next) {
        next_ = std::move(next);
        replace_ = true;
    }
    void fail_reads_after(size_t offset) { fail_at_ = offset; }
    int seeks() const { return seeks_; }

private:
    static ssize_t read(void *cookie, char *buf, size_t size) {
        CookieStream *s = static_cast<CookieStream *>(cookie);
        if (s->pos_ >= s->fail_at_) {
            errno = EIO;
            return -1;
        }
        size_t n = s->pos_ < s->bytes_.size() ? std::min(size, s->bytes_.size() - s->pos_) : 0;
        std::memcpy(buf, s->bytes_.data() + s->pos_, n);
        s->pos_ += n;
        if (n == 0 && s->replace_) {
            s->bytes_ = s->next_;
            s->replace_ = false;
        }
        return ssize_t(n);
    }
    static int seek(void *cookie, off64_t *offset, int whence) {
        CookieStream *s = static_cast<CookieStream *>(cookie);
        if (!s->seekable_) {
            errno = ESPIPE;
            return -1;
        }
        ++s->seeks_;
        off64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? off64_t(s->pos_) : off64_t(s->bytes_.size());
        s->pos_ = size_t(base + *offset);
        *offset = off64_t(s->pos_);
        return 0;
    }
    FILE *fp_;
    Bytes bytes_, next_;
    bool seekable_, replace_ = false;
    size_t pos_ = 0, fail_at_ = SIZE_MAX;
    int seeks_ = 0;
};

// --- add_stream: sources --------------------------------------------------

enum class Source { File, FileFromOffset, Memory, PipeSmall, PipeLarge, Unseekable, Changed, ReadError };

struct SourceCase {
    Source source;
    size_t size;
    const char *password;
    int32_t result;
};

class StreamSources : public StreamTest, public testing::WithParamInterface<SourceCase> {};

// The entry holds the stream's bytes from where it stood; what cannot be
// read twice is refused unwritten, and what changed is written but not
// listed. The stream stays open.
TEST_P(StreamSources, EntryFromAnOpenStream) {
    const SourceCase &c = GetParam();
    Bytes contents = vtest::pattern(c.size, 7);
    Bytes expected = contents;
    FILE *fp = nullptr;
    std::thread feeder;
    int pipe_fds[2] = {-1, -1};
    std::unique_ptr<CookieStream> cookie;
    switch (c.source) {
    case Source::File:
    case Source::FileFromOffset:
        fp = fopen(file("src", contents).c_str(), "rb");
        if (c.source == Source::FileFromOffset) {
            ASSERT_EQ(fseek(fp, 100, SEEK_SET), 0);
            expected.erase(expected.begin(), expected.begin() + 100);
        }
        break;
    case Source::Memory:
        fp = fmemopen(contents.data(), contents.size(), "rb");
        break;
    case Source::PipeSmall:
    case Source::PipeLarge:
        ASSERT_EQ(pipe(pipe_fds), 0);
        fp = fdopen(pipe_fds[0], "rb");
        feeder = std::thread([&] {
            size_t done = 0;
            while (done < contents.size()) {
                ssize_t n = write(pipe_fds[1], contents.data() + done, contents.size() - done);
                if (n <= 0) break;
                done += size_t(n);
            }
            close(pipe_fds[1]);
        });
        break;
    case Source::Unseekable:
        cookie.reset(new CookieStream(contents, false));
        break;
    case Source::Changed:
        cookie.reset(new CookieStream(contents));
        cookie->after_end(vtest::pattern(c.size, 8));
        expected = vtest::pattern(c.size, 8);
        break;
    case Source::ReadError:
        cookie.reset(new CookieStream(contents));
        cookie->fail_reads_after(c.size / 2);
        break;
    }
    if (cookie) fp = cookie->fp();
    ASSERT_NE(fp, nullptr);

    vtest::CaptureStream out;
    Writer zip(out.fp());
    ASSERT_EQ(zip.set_password(c.password), ZIP_OK);
    EXPECT_EQ(zip.add_stream(fp, "s.bin", kMarch15, 0644), c.result);
    if (feeder.joinable()) feeder.join();
    const bool pipe_source = c.source == Source::PipeSmall || c.source == Source::PipeLarge;
    if (c.result == ZIP_OK && !pipe_source) {
        EXPECT_EQ(ftello(fp), off_t(contents.size()));  // after the last byte
    }
    if (c.result == ZIP_ERR_OPEN) {
        EXPECT_EQ(out.accepted(), 0u);
    }
    EXPECT_EQ(zip.written(), out.accepted());
    ASSERT_EQ(zip.set_password(nullptr), ZIP_OK);
    if (!cookie) {
        EXPECT_EQ(fclose(fp), 0);  // still open: ours to close
    }
    Bytes after = {'a'};
    FILE *next = fmemopen(after.data(), after.size(), "rb");
    ASSERT_EQ(zip.add_stream(next, "after", kMarch15, 0644), ZIP_OK);
    fclose(next);
    ASSERT_EQ(zip.close(), ZIP_OK);

    Archive a = parse_archive(out.bytes());
    if (c.result == ZIP_OK) {
        std::vector<rtest::EntryLog> entries = read_back(out.bytes(), c.password != nullptr ? c.password : "-");
        ASSERT_EQ(a.centrals.size(), 2u);
        EXPECT_EQ(a.locals[0].time, kMarch15Time);
        EXPECT_EQ(a.locals[0].date, kMarch15Date);
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(entries[0], rtest::entry("s.bin", expected));
        EXPECT_EQ(entries[1], rtest::entry("after", after));
    } else if (c.result == ZIP_ERR_CRC) {
        // the whole record stands, with the header of the first pass and
        // the bytes of the second, unlisted
        ASSERT_EQ(a.locals.size(), 2u);
        ASSERT_EQ(a.centrals.size(), 1u);
        EXPECT_EQ(a.locals[0].crc, vtest::crc32_of(contents));
        Bytes data = a.data[0];
        if (c.password != nullptr) {
            data = wtest::KeyStream(c.password).decrypt(data);
            data.erase(data.begin(), data.begin() + 12);
        }
        EXPECT_TRUE(data == expected);
        EXPECT_EQ(a.centrals[0].offset, a.locals[1].at);
    } else {
        ASSERT_EQ(a.centrals.size(), 1u);
        EXPECT_EQ(read_back(out.bytes()), std::vector<rtest::EntryLog>{rtest::entry("after", after)});
    }
}

INSTANTIATE_TEST_SUITE_P(, StreamSources,
                         testing::Values(SourceCase{Source::File, 200000, nullptr, ZIP_OK},
                                         SourceCase{Source::File, 200000, "pw", ZIP_OK},
                                         SourceCase{Source::FileFromOffset, 70000, nullptr, ZIP_OK},
                                         SourceCase{Source::Memory, 0, nullptr, ZIP_OK},
                                         SourceCase{Source::Memory, 0x10001, "pw", ZIP_OK},
                                         SourceCase{Source::PipeSmall, 0x10000, nullptr, ZIP_OK},
                                         SourceCase{Source::PipeSmall, 5, "pw", ZIP_OK},
                                         SourceCase{Source::PipeLarge, 0x10001, nullptr, ZIP_ERR_OPEN},
                                         SourceCase{Source::Unseekable, 0x30000, nullptr, ZIP_ERR_OPEN},
                                         SourceCase{Source::Changed, 0x18000, nullptr, ZIP_ERR_CRC},
                                         SourceCase{Source::Changed, 0x18000, "pw", ZIP_ERR_CRC},
                                         SourceCase{Source::ReadError, 0x18000, nullptr, ZIP_ERR_OPEN}));

// add_file opens its source close-on-exec, so a child forked meanwhile
// inherits no descriptor of it.
TEST_F(StreamTest, SourceOpenedCloseOnExec) {
    std::string path = file("src", vtest::pattern(0x20000, 1));
    char *wanted = realpath(path.c_str(), nullptr);
    ASSERT_NE(wanted, nullptr);
    struct Probe {
        std::string target;
        int found = 0, cloexec = 0;
    } probe{wanted};
    free(wanted);
    varkel_support::alloc_set_free_observer(
        [](const void *, size_t, void *context) {
            Probe *p = static_cast<Probe *>(context);
            for (int fd = 3; fd < 1024; ++fd) {
                char link[64], target[PATH_MAX];
                snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
                ssize_t n = readlink(link, target, sizeof target - 1);
                if (n <= 0 || std::string(target, size_t(n)) != p->target) continue;
                ++p->found;
                if ((fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0) ++p->cloexec;
            }
        },
        &probe);
    vtest::CaptureStream out;
    Writer zip(out.fp());
    EXPECT_EQ(zip.add_file(path.c_str(), "src"), ZIP_OK);  // the name is freed while the source is open
    varkel_support::alloc_set_free_observer(nullptr, nullptr);
    EXPECT_GT(probe.found, 0);
    EXPECT_EQ(probe.cloexec, probe.found);
    EXPECT_EQ(zip.close(), ZIP_OK);
}

// --- modes ------------------------------------------------------------------

struct ModeCase {
    const char *how;  // "file", "dir" or "stream"
    uint32_t mode;
    bool store_modes;
    uint32_t attributes;
};

class Modes : public StreamTest, public testing::WithParamInterface<ModeCase> {};

// Off, the fixed attributes; on, the type and permission bits, of the file
// itself or, for a stream, of the mode given, whose type bits count only
// when they say a symbolic link.
TEST_P(Modes, ExternalAttributes) {
    const ModeCase &c = GetParam();
    vtest::CaptureStream out;
    Writer zip(out.fp());
    zip.set_store_modes(c.store_modes);
    ASSERT_NO_FATAL_FAILURE(add_one(zip, c.how, c.mode, kMarch15));
    ASSERT_EQ(zip.close(), ZIP_OK);
    Archive a = parse_archive(out.bytes());
    ASSERT_EQ(a.centrals.size(), 1u);
    EXPECT_EQ(a.centrals[0].external_attr, c.attributes) << std::oct << a.centrals[0].external_attr;
    EXPECT_EQ(a.centrals[0].made_by, 0x032D);
}

INSTANTIATE_TEST_SUITE_P(, Modes,
                         testing::Values(ModeCase{"file", 0600, false, 0x01B40000},
                                         ModeCase{"dir", 0700, false, 0x01FD0000},
                                         ModeCase{"stream", 0600, false, 0x01B40000},
                                         ModeCase{"file", 0600, true, 0100600u << 16},
                                         ModeCase{"file", 0755, true, 0100755u << 16},
                                         ModeCase{"file", 04711, true, 0104711u << 16},
                                         ModeCase{"dir", 0750, true, 0040750u << 16},
                                         ModeCase{"stream", 0640, true, 0100640u << 16},
                                         ModeCase{"stream", 0040755, true, 0100755u << 16},
                                         ModeCase{"stream", 0120777, true, 0120777u << 16},  // a link entry
                                         ModeCase{"stream", 0120777, false, 0x01B40000},
                                         ModeCase{"stream", 0140755, true, 0100755u << 16}));  // a socket's

// --- UTF-8 names ------------------------------------------------------------

struct Utf8Case {
    const char *name;
    const char *field;  // the name field
    bool utf8;          // flag bit 11, no Unicode Path field
};

class Utf8Names : public StreamTest, public testing::WithParamInterface<Utf8Case> {};

// A name CP437 holds exactly keeps its CP437 field and Unicode Path field;
// any other goes into the name field in UTF-8 with flag bit 11, alone.
// Our reader gives the UTF-8 name either way.
TEST_P(Utf8Names, NameFieldFlagAndExtraField) {
    const Utf8Case &c = GetParam();
    vtest::CaptureStream out;
    Writer zip(out.fp());
    zip.set_utf8_names(true);
    ASSERT_EQ(zip.set_password("pw"), ZIP_OK);
    ASSERT_EQ(zip.add_file(file("f", vtest::pattern(20, 1)).c_str(), c.name), ZIP_OK);
    ASSERT_EQ(zip.set_password(nullptr), ZIP_OK);
    zip.pretend_written(0x100000000ull);  // the next local header lies beyond 4 GiB
    ASSERT_EQ(zip.add_dir(dir.path().c_str(), c.name), ZIP_OK);
    const uint64_t central_at = zip.written();
    ASSERT_EQ(zip.close(), ZIP_OK);

    const Bytes &bytes = out.bytes();
    const size_t u = std::strlen(c.name);
    const std::string dir_field = std::string(c.field) + "/";
    Header locals[2] = {wtest::parse_local(bytes, 0), {}};
    Header centrals[2];
    const size_t second_local = locals[0].end + 20 + 12;  // data and encryption header
    locals[1] = wtest::parse_local(bytes, second_local);
    centrals[0] = wtest::parse_central(bytes, size_t(central_at - 0x100000000ull + second_local));
    centrals[1] = wtest::parse_central(bytes, centrals[0].end);
    for (int i = 0; i < 2; ++i) {
        const std::string field = i == 0 ? c.field : dir_field;
        const size_t utf8_length = i == 0 ? u : u + 1;
        for (const Header &h : {locals[i], centrals[i]}) {
            SCOPED_TRACE(testing::Message() << (h.central ? "central " : "local ") << i);
            EXPECT_EQ(wtest::str(h.name), field);
            EXPECT_EQ(h.flags, (c.utf8 ? 0x0800 : 0) | (i == 0 ? 1 : 0));
            const size_t zip64 = h.central && i == 1 ? 12 : 0;  // the offset beyond 4 GiB
            const size_t unicode = c.utf8 ? 0 : 9 + utf8_length;
            EXPECT_EQ(h.extra_length, unicode + zip64);
            if (c.utf8) {
                EXPECT_EQ(h.extra_ids, (zip64 ? std::vector<uint16_t>{0x0001} : std::vector<uint16_t>{}));
            } else {
                EXPECT_EQ(h.unicode_name, i == 0 ? std::string(c.name) : std::string(c.name) + "/");
                EXPECT_EQ(h.unicode_crc, vtest::crc32_of(field.data(), field.size()));
            }
        }
    }
    // Our reader, on the archive up to the entry beyond 4 GiB.
    rtest::Recorder reader;
    ASSERT_EQ(reader.set_password("pw"), ZIP_OK);
    Bytes first(bytes.begin(), bytes.begin() + long(second_local));
    rtest::read_with(reader, first, rtest::kWhole);
    ASSERT_FALSE(reader.entries.empty());
    EXPECT_EQ(reader.entries[0].name, c.name);
}

INSTANTIATE_TEST_SUITE_P(, Utf8Names,
                         testing::Values(Utf8Case{"plain.txt", "plain.txt", false},
                                         Utf8Case{"\xC3\xA9 \xC3\xBC \xC3\xB1.txt", "\x82 \x81 \xA4.txt", false},
                                         Utf8Case{"\xE6\x97\xA5\xE6\x9C\xAC.txt", "\xE6\x97\xA5\xE6\x9C\xAC.txt", true},
                                         Utf8Case{"\xC3\x84/\xF0\x9F\x98\x80", "\xC3\x84/\xF0\x9F\x98\x80", true}));

// Both switches on, an archive byte for byte: a UTF-8 name field with flag
// bit 11 and no extra field, and the mode in the external attributes.
TEST_F(StreamTest, SwitchesOnArchiveByteForByte) {
    char abc[] = "abc";
    FILE *source = fmemopen(abc, 3, "rb");
    vtest::CaptureStream out;
    Writer zip(out.fp());
    zip.set_utf8_names(true);
    zip.set_store_modes(true);
    ASSERT_EQ(zip.add_stream(source, "\xE6\x97\xA5.txt", kMarch15, 0600), ZIP_OK);  // 日.txt
    fclose(source);
    ASSERT_EQ(zip.close(), ZIP_OK);

    const Bytes expected = {
        // local file header: 30 + 7 bytes before the data
        0x50, 0x4b, 0x03, 0x04, 0x2d, 0x00, 0x00, 0x08, 0x00, 0x00,  // sig, needed 45, flag bit 11, method
        0xaf, 0x6d, 0x6f, 0x58,                                      // 13:45:30, 2024-03-15
        0xc2, 0x41, 0x24, 0x35, 3, 0, 0, 0, 3, 0, 0, 0,              // crc, sizes
        7, 0, 0, 0, 0xe6, 0x97, 0xa5, '.', 't', 'x', 't',            // n 7, no extra field, UTF-8 name
        'a', 'b', 'c',
        // central directory file header: 46 + 7 bytes, at 40
        0x50, 0x4b, 0x01, 0x02, 0x2d, 0x03, 0x2d, 0x00, 0x00, 0x08, 0x00, 0x00,  //
        0xaf, 0x6d, 0x6f, 0x58, 0xc2, 0x41, 0x24, 0x35, 3, 0, 0, 0, 3, 0, 0, 0,  //
        7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x80, 0x81, 0, 0, 0, 0,        // 0100600, offset 0
        0xe6, 0x97, 0xa5, '.', 't', 'x', 't',
        // ZIP64 end of central directory record, at 93
        0x50, 0x4b, 0x06, 0x06, 44, 0, 0, 0, 0, 0, 0, 0, 0x2d, 0x03, 0x2d, 0x00, 0, 0, 0, 0, 0, 0, 0, 0,
        1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 53, 0, 0, 0, 0, 0, 0, 0, 40, 0, 0, 0, 0, 0, 0, 0,
        // locator
        0x50, 0x4b, 0x06, 0x07, 0, 0, 0, 0, 93, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0,
        // end of central directory record
        0x50, 0x4b, 0x05, 0x06, 0, 0, 0, 0, 1, 0, 1, 0, 53, 0, 0, 0, 40, 0, 0, 0, 0, 0};
    EXPECT_EQ(out.bytes(), expected);
    EXPECT_EQ(read_back(out.bytes()), std::vector<rtest::EntryLog>{rtest::entry("\xE6\x97\xA5.txt", "abc")});
}

// --- names that are not UTF-8 -------------------------------------------------

class NotUtf8 : public StreamTest, public testing::WithParamInterface<const char *> {};

// Every entry point refuses the name before it opens, reads or writes.
TEST_P(NotUtf8, RefusedBeforeAnything) {
    const char *name = GetParam();
    std::string path = file("f", vtest::pattern(100, 1));
    Bytes contents = vtest::pattern(100, 2);
    FILE *memory = fmemopen(contents.data(), contents.size(), "rb");
    for (bool utf8_names : {false, true}) {
        vtest::CaptureStream out;
        Writer zip(out.fp());
        zip.set_utf8_names(utf8_names);
        const int fds = wtest::open_fd_count();
        EXPECT_EQ(zip.add_file(path.c_str(), name), ZIP_ERR_FAILED);
        EXPECT_EQ(zip.add(false, path.c_str(), name), ZIP_ERR_FAILED);
        EXPECT_EQ(zip.add_dir(dir.path().c_str(), name), ZIP_ERR_FAILED);
        EXPECT_EQ(zip.add_stream(memory, name, kMarch15, 0644), ZIP_ERR_FAILED);
        EXPECT_EQ(ftell(memory), 0);
        EXPECT_EQ(wtest::open_fd_count(), fds);
        EXPECT_EQ(out.accepted(), 0u);
        EXPECT_EQ(zip.written(), 0u);
        EXPECT_FALSE(zip.has_files());
    }
    fclose(memory);
    // and a path that is not UTF-8 as the name
    std::string odd = dir / name;
    vtest::write_file(odd, std::string("x"));
    vtest::CaptureStream out;
    Writer zip(out.fp());
    EXPECT_EQ(zip.add_file(odd.c_str(), nullptr), ZIP_ERR_FAILED);
    EXPECT_EQ(out.accepted(), 0u);
}

INSTANTIATE_TEST_SUITE_P(, NotUtf8,
                         testing::Values("caf\xE9.txt",      // Latin-1
                                         "a\xFF" "b",        // never in UTF-8
                                         "\xC0\xAF",         // overlong "/"
                                         "\xED\xA0\x80",     // surrogate
                                         "\xF4\x90\x80\x80", // beyond U+10FFFF
                                         "\xE6\x97"));       // cut short

// --- times beyond DOS times ------------------------------------------------------

struct ClampCase {
    int64_t mtime;
    uint16_t time, date;
};

class Clamped : public StreamTest, public testing::WithParamInterface<ClampCase> {};

TEST_P(Clamped, TimesOutsideDosTimes) {
    const ClampCase &c = GetParam();
    Bytes contents = {1};
    FILE *fp = fmemopen(contents.data(), contents.size(), "rb");
    vtest::CaptureStream out;
    Writer zip(out.fp());
    ASSERT_EQ(zip.add_stream(fp, "s", c.mtime, 0644), ZIP_OK);
    fclose(fp);
    if (c.mtime > INT32_MIN && c.mtime < (int64_t(1) << 36)) {  // a file can carry it too
        std::string path = file("f", contents);
        vtest::set_mtime(path, c.mtime);
        ASSERT_EQ(zip.add_file(path.c_str(), "f"), ZIP_OK);
    }
    ASSERT_EQ(zip.close(), ZIP_OK);
    for (const Header &h : parse_archive(out.bytes()).centrals) {
        EXPECT_EQ(h.time, c.time) << std::hex << h.time;
        EXPECT_EQ(h.date, c.date) << std::hex << h.date;
    }
}

INSTANTIATE_TEST_SUITE_P(, Clamped,
                         testing::Values(ClampCase{kMarch15, kMarch15Time, kMarch15Date},
                                         ClampCase{4354819198, 0xBF7D, 0xFF9F},  // 2107-12-31 23:59:58 itself
                                         ClampCase{4354819199, 0xBF7D, 0xFF9F},  // rounds up into 2108
                                         ClampCase{4431877200, 0xBF7D, 0xFF9F},  // 2110-06-01
                                         ClampCase{INT64_MAX, 0xBF7D, 0xFF9F},
                                         ClampCase{315532798, 0x0000, 0x0021},   // 1979-12-31 23:59:58
                                         ClampCase{-86401, 0x0000, 0x0021},
                                         ClampCase{INT64_MIN, 0x0000, 0x0021}));

// --- exact times ------------------------------------------------------------------

struct ExactCase {
    const char *how;  // "file", "dir" or "stream"
    int64_t mtime;
    bool exact_times;
    bool field;  // the extended timestamp field is written
};

class ExactTimes : public StreamTest, public testing::WithParamInterface<ExactCase> {};

// On, both headers carry the extended timestamp field with the time to the
// second (flags 1, then the 32-bit time), beside the DOS time rounded up to
// even seconds; a time the field cannot give alike to readers that take it
// as signed and to those that take it as unsigned gets no field. Off, no
// field.
TEST_P(ExactTimes, TimestampFieldInBothHeaders) {
    const ExactCase &c = GetParam();
    std::string how = c.how;
    vtest::CaptureStream out;
    Writer zip(out.fp());
    zip.set_exact_times(c.exact_times);
    const std::string name = how == "dir" ? "d/" : "f";
    ASSERT_NO_FATAL_FAILURE(add_one(zip, how, 0755, c.mtime));
    ASSERT_EQ(zip.close(), ZIP_OK);
    Archive a = parse_archive(out.bytes());
    ASSERT_EQ(a.centrals.size(), 1u);
    const uint32_t t = uint32_t(c.mtime);
    const Bytes field = {1, uint8_t(t), uint8_t(t >> 8), uint8_t(t >> 16), uint8_t(t >> 24)};
    for (const Header &h : {a.locals[0], a.centrals[0]}) {
        SCOPED_TRACE(h.central ? "central" : "local");
        EXPECT_EQ(h.timestamp, c.field ? field : Bytes());
        EXPECT_EQ(h.extra_length, 9 + name.size() + (c.field ? 9 : 0));
    }
    EXPECT_EQ(read_back(out.bytes()), std::vector<rtest::EntryLog>{rtest::entry(
                                          name, how == "dir" ? Bytes() : vtest::pattern(10, 1))});
}

INSTANTIATE_TEST_SUITE_P(, ExactTimes,
                         testing::Values(ExactCase{"file", kMarch15 + 1, true, true},  // odd seconds kept
                                         ExactCase{"dir", kMarch15 + 1, true, true},
                                         ExactCase{"stream", kMarch15 + 1, true, true},
                                         ExactCase{"file", kMarch15 + 1, false, false},
                                         ExactCase{"dir", kMarch15, false, false},
                                         ExactCase{"stream", kMarch15, false, false},
                                         ExactCase{"stream", 0, true, true},
                                         ExactCase{"stream", INT32_MAX, true, true},
                                         ExactCase{"stream", int64_t(INT32_MAX) + 1, true, false},
                                         ExactCase{"file", int64_t(INT32_MAX) + 1, true, false},
                                         ExactCase{"stream", -1, true, false},
                                         ExactCase{"file", -86400, true, false},
                                         ExactCase{"stream", INT64_MIN, true, false}));

// The field's 9 bytes come out of the longest name the headers hold.
TEST_F(StreamTest, ExactTimesShortenTheLongestName) {
    Bytes contents = {1};
    for (size_t length : {65489u, 65490u}) {
        SCOPED_TRACE(length);
        FILE *fp = fmemopen(contents.data(), contents.size(), "rb");
        vtest::CaptureStream out;
        Writer zip(out.fp());
        zip.set_exact_times(true);
        EXPECT_EQ(zip.add_stream(fp, std::string(length, 'n').c_str(), kMarch15, 0644),
                  length == 65489 ? ZIP_OK : ZIP_ERR_FAILED);
        fclose(fp);
        EXPECT_EQ(zip.close(), ZIP_OK);
    }
}

// --- random bytes ------------------------------------------------------------------

// getrandom that cannot answer hands over to /dev/urandom; with neither,
// an encrypted entry fails with nothing written, and the process lives on.
TEST_F(StreamTest, RandomSourceFallsBackThenFails) {
    std::string path = file("f", vtest::pattern(100, 1));
    for (int error : {EAGAIN, ENOSYS, EPERM}) {
        SCOPED_TRACE(error);
        varkel_support::random_simulate(error, false);
        const uint64_t fills = varkel_support::random_urandom_fills();
        vtest::CaptureStream out;
        Writer zip(out.fp());
        ASSERT_EQ(zip.set_password("pw"), ZIP_OK);
        EXPECT_EQ(zip.add_file(path.c_str(), "f"), ZIP_OK);
        EXPECT_EQ(varkel_support::random_urandom_fills(), fills + 1);
        EXPECT_EQ(zip.close(), ZIP_OK);
        EXPECT_EQ(read_back(out.bytes(), "pw").size(), 1u);
    }

    varkel_support::random_simulate(ENOSYS, true);
    uint8_t bytes[16];
    std::memset(bytes, 0xAA, sizeof bytes);
    EXPECT_FALSE(tavix_random_fill(bytes, sizeof bytes));
    EXPECT_EQ(Bytes(bytes, bytes + 16), Bytes(16, 0));
    EXPECT_EQ(tavix_random(), 0u);
    Bytes contents = vtest::pattern(10, 1);
    FILE *fp = fmemopen(contents.data(), contents.size(), "rb");
    vtest::CaptureStream out;
    Writer zip(out.fp());
    ASSERT_EQ(zip.set_password("pw"), ZIP_OK);
    EXPECT_EQ(zip.add_file(path.c_str(), "f"), ZIP_ERR_FAILED);
    EXPECT_EQ(zip.add_dir(dir.path().c_str(), "d"), ZIP_ERR_FAILED);
    EXPECT_EQ(zip.add_stream(fp, "s", kMarch15, 0644), ZIP_ERR_FAILED);
    EXPECT_EQ(ftell(fp), 0);
    EXPECT_EQ(out.accepted(), 0u);
    EXPECT_FALSE(zip.has_files());
    ASSERT_EQ(zip.set_password(nullptr), ZIP_OK);
    EXPECT_EQ(zip.add_stream(fp, "plain", kMarch15, 0644), ZIP_OK);  // needs no random bytes
    fclose(fp);
    EXPECT_EQ(zip.close(), ZIP_OK);

    varkel_support::random_reset();
    EXPECT_TRUE(tavix_random_fill(bytes, sizeof bytes));
}

}  // namespace
