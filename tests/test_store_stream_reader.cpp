// The flat interfaces' newer half: the writer's switches and password through
// a handle (a mode given to add_stream now reaches the archive), the reader
// for C over archives fed in chunks, and every flat function refusing a null
// handle.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "test_reader_util.h"
#include "test_util.h"
#include "test_writer_util.h"
#include "varkel.h"

using vtest::Bytes;

namespace {

constexpr int64_t kMarch15 = 1710510330;  // 2024-03-15 13:45:30 UTC, even seconds

// TZ=UTC for one test, so that DOS times and UTC seconds agree.
class FlatTest : public testing::Test {
protected:
    wtest::ScopedTz tz{"UTC"};
    vtest::TempDir dir;
};

// add_stream of `contents` through the handle.
int32_t add_bytes(zip_store_stream *handle, zip_store_stream_dir *parent, const char *name, const std::string &contents,
                  uint32_t mode) {
    std::string copy = contents;
    FILE *source = fmemopen(copy.empty() ? nullptr : &copy[0], copy.size(), "rb");
    if (source == nullptr) return ZIP_ERR_OPEN;
    int32_t rc = zip_store_stream_add_stream(handle, parent, name, source, kMarch15, mode);
    fclose(source);
    return rc;
}

// Python's zipfile on the archive: per entry, its name, octal Unix mode,
// flags and contents (read with the password "pw").
std::string python_listing(const std::string &archive) {
    const char script[] = R"PY(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    z.setpassword(b"pw")
    for i in z.infolist():
        print(i.filename, oct(i.external_attr >> 16), i.flag_bits, z.read(i).decode())
)PY";
    std::string out;
    if (vtest::run("python3 -c '" + std::string(script) + "' '" + archive + "' 2>&1", &out) != 0) return "failed: " + out;
    return out;
}

// The switches of a handle reach its entries: modes, a link entry, UTF-8
// names, exact times and the password, each for the entries added while it
// is set; Python's zipfile and zipinfo read them back.
TEST_F(FlatTest, SwitchesReachTheArchive) {
    ASSERT_TRUE(vtest::have_command("python3") && vtest::have_command("zipinfo"));
    const std::string archive = dir / "a.zip";
    FILE *fp = fopen(archive.c_str(), "wb");
    ASSERT_NE(fp, nullptr);
    zip_store_stream *handle = zip_store_stream_start(fp);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(add_bytes(handle, nullptr, "before", "x", 0600), ZIP_OK);  // switch off: 0664
    EXPECT_EQ(zip_store_stream_set_store_modes(handle, 1), ZIP_OK);
    EXPECT_EQ(zip_store_stream_set_exact_times(handle, 1), ZIP_OK);
    EXPECT_EQ(add_bytes(handle, nullptr, "private", "secret key", 0600), ZIP_OK);
    EXPECT_EQ(add_bytes(handle, nullptr, "link", "private", 0120777), ZIP_OK);
    EXPECT_EQ(zip_store_stream_set_utf8_names(handle, 1), ZIP_OK);
    EXPECT_EQ(add_bytes(handle, nullptr, "\xE6\x97\xA5", "sun", 0644), ZIP_OK);  // 日
    EXPECT_EQ(zip_store_stream_set_encryption(handle, 12345), ZIP_ERR_FAILED);
    EXPECT_EQ(zip_store_stream_set_encryption(handle, VARKEL_ENCRYPTION_TRADITIONAL), ZIP_OK);
    EXPECT_EQ(zip_store_stream_set_password(handle, "pw"), ZIP_OK);
    EXPECT_EQ(add_bytes(handle, nullptr, "locked", "hidden", 0640), ZIP_OK);
    EXPECT_EQ(zip_store_stream_set_password(handle, nullptr), ZIP_OK);
    EXPECT_EQ(add_bytes(handle, nullptr, "open", "plain", 0644), ZIP_OK);
    EXPECT_EQ(zip_store_stream_end(handle), ZIP_OK);
    ASSERT_EQ(fclose(fp), 0);

    EXPECT_EQ(python_listing(archive),
              "before 0o664 0 x\n"
              "private 0o100600 0 secret key\n"
              "link 0o120777 0 private\n"
              "\xE6\x97\xA5 0o100644 2048 sun\n"
              "locked 0o100640 1 hidden\n"
              "open 0o100644 0 plain\n");
    std::string out;
    ASSERT_EQ(vtest::run("zipinfo '" + archive + "' 2>&1", &out), 0) << out;
    EXPECT_NE(out.find("-rw------- "), std::string::npos) << out;
    EXPECT_NE(out.find("lrwxrwxrwx "), std::string::npos) << out;

    // Exact times: the extended timestamp field from the switch on.
    wtest::Archive a = wtest::parse_archive(vtest::read_file(archive));
    ASSERT_EQ(a.centrals.size(), 6u);
    EXPECT_TRUE(a.centrals[0].timestamp.empty());
    for (size_t i = 1; i < 6; ++i) EXPECT_EQ(a.centrals[i].timestamp.size(), 5u) << i;
}

// ---- the reader for C ----

// What the C callbacks saw, entry by entry, with the accessors' answers
// inside file_begin.
struct Seen {
    std::string name;
    uint64_t announced = 0;
    std::string data;
    int32_t status = 1;  // 1: no end yet
    uint16_t method = 0xFFFF, flags = 0xFFFF;
    int32_t encryption = -1;
    uint64_t offset = 0, size_at_end = 0;
    int begun = -1;  // in file_end
    bool operator==(const Seen &o) const {
        return name == o.name && announced == o.announced && data == o.data && status == o.status &&
               method == o.method && flags == o.flags && encryption == o.encryption && offset == o.offset &&
               size_at_end == o.size_at_end;
    }
};

std::ostream &operator<<(std::ostream &os, const Seen &s) {
    return os << "{" << s.name << " size " << s.announced << " data " << s.data.size() << " status " << s.status
              << " method " << s.method << " flags " << s.flags << " enc " << s.encryption << " at " << s.offset
              << " end size " << s.size_at_end << " begun " << s.begun << "}";
}

struct Listener {
    varkel_reader *reader = nullptr;
    std::vector<Seen> seen;
    int32_t stop_at_begin = 0;  // returned by begin for the second entry
    int32_t stop_at_end = 0;    // returned by end for the first entry

    static int32_t begin(void *user, const char *name, uint64_t size) {
        Listener *l = static_cast<Listener *>(user);
        Seen s;
        s.name = name;
        s.announced = size;
        const char *accessor_name = nullptr;
        EXPECT_EQ(varkel_reader_entry_name(l->reader, &accessor_name), ZIP_OK);
        EXPECT_STREQ(accessor_name, name);
        EXPECT_EQ(varkel_reader_entry_method(l->reader, &s.method), ZIP_OK);
        EXPECT_EQ(varkel_reader_entry_flags(l->reader, &s.flags), ZIP_OK);
        EXPECT_EQ(varkel_reader_entry_encryption(l->reader, &s.encryption), ZIP_OK);
        EXPECT_EQ(varkel_reader_entry_header_offset(l->reader, &s.offset), ZIP_OK);
        int64_t mtime = 0;
        EXPECT_EQ(varkel_reader_entry_mtime(l->reader, &mtime), ZIP_OK);
        EXPECT_EQ(mtime, kMarch15);
        l->seen.push_back(s);
        return l->seen.size() == 2 ? l->stop_at_begin : 0;
    }
    static int32_t data(void *user, const uint8_t *bytes, uint32_t length) {
        Listener *l = static_cast<Listener *>(user);
        l->seen.back().data.append(reinterpret_cast<const char *>(bytes), length);
        return 0;
    }
    static int32_t end(void *user, int32_t status) {
        Listener *l = static_cast<Listener *>(user);
        Seen &s = l->seen.back();
        s.status = status;
        EXPECT_EQ(varkel_reader_entry_begun(l->reader, &s.begun), ZIP_OK);
        EXPECT_EQ(varkel_reader_entry_size(l->reader, &s.size_at_end), ZIP_OK);
        return l->seen.size() == 1 ? l->stop_at_end : 0;
    }
};

// A small archive: a file of more than one chunk of any feeding, a
// directory, an encrypted file and an empty one, with their offsets.
struct SmallArchive {
    Bytes bytes;
    std::vector<Seen> entries;
    SmallArchive() {
        vtest::TempDir dir;
        const std::string big = std::string(70000, 'b'), secret = "hidden words";
        vtest::write_file(dir / "big", big);
        vtest::set_mtime(dir / "big", kMarch15);
        vtest::set_mtime(dir.path(), kMarch15);
        vtest::CaptureStream out;
        {
            varkel::VarkelZip zip(out.fp());
            EXPECT_EQ(zip.add_file((dir / "big").c_str(), "big"), ZIP_OK);
            EXPECT_EQ(zip.add_dir(dir.path().c_str(), "d"), ZIP_OK);
            EXPECT_EQ(zip.set_password("pw"), ZIP_OK);
            Bytes s = wtest::bytes_of(secret);
            FILE *fp = fmemopen(s.data(), s.size(), "rb");
            EXPECT_EQ(zip.add_stream(fp, "d/secret", kMarch15, 0600), ZIP_OK);
            fclose(fp);
            EXPECT_EQ(zip.set_password(nullptr), ZIP_OK);
            fp = fmemopen(s.data(), 0, "rb");
            EXPECT_EQ(zip.add_stream(fp, "empty", kMarch15, 0644), ZIP_OK);
            fclose(fp);
            EXPECT_EQ(zip.close(), ZIP_OK);
        }
        bytes = out.bytes();
        wtest::Archive a = wtest::parse_archive(bytes);
        const std::string contents[] = {big, "", secret, ""};
        for (size_t i = 0; i < a.locals.size(); ++i) {
            Seen s;
            s.name = a.centrals[i].unicode_name;
            s.announced = s.size_at_end = contents[i].size();
            s.data = contents[i];
            s.status = ZIP_OK;
            s.method = 0;
            s.flags = a.locals[i].flags;
            s.encryption = s.flags & 1 ? VARKEL_ENCRYPTION_TRADITIONAL : VARKEL_ENCRYPTION_NONE;
            s.offset = a.locals[i].at;
            entries.push_back(s);
        }
    }
};

struct ChunkCase {
    size_t chunk;
    bool check_central, runs, names_only;
};

class CReader : public FlatTest, public testing::WithParamInterface<ChunkCase> {};

// Fed in chunks of any size, with the switches on or off, the C reader
// hands each entry to the callbacks as the C++ one does, and its accessors
// tell the entry inside them.
TEST_P(CReader, SmallArchiveInChunks) {
    const ChunkCase &c = GetParam();
    static const SmallArchive archive;
    Listener l;
    l.reader = varkel_reader_new(&Listener::begin, &Listener::data, &Listener::end, &l);
    ASSERT_NE(l.reader, nullptr);
    EXPECT_EQ(varkel_reader_set_password(l.reader, "pw"), ZIP_OK);
    EXPECT_EQ(varkel_reader_set_check_central_directory(l.reader, c.check_central), ZIP_OK);
    EXPECT_EQ(varkel_reader_set_deliver_runs(l.reader, c.runs), ZIP_OK);
    EXPECT_EQ(varkel_reader_set_names_only(l.reader, c.names_only), ZIP_OK);
    EXPECT_EQ(varkel_reader_set_utf8_names(l.reader, 1), ZIP_OK);
    EXPECT_EQ(varkel_reader_set_skip_compressed(l.reader, 1), ZIP_OK);
    for (size_t at = 0; at < archive.bytes.size(); at += c.chunk) {
        size_t n = std::min(c.chunk, archive.bytes.size() - at);
        ASSERT_EQ(varkel_reader_data(l.reader, archive.bytes.data() + at, uint32_t(n)), ZIP_OK) << at;
    }
    EXPECT_EQ(varkel_reader_close(l.reader), ZIP_OK);
    std::vector<Seen> want = archive.entries;
    if (c.names_only)
        for (Seen &s : want) s.data.clear();
    EXPECT_EQ(l.seen, want);
    ASSERT_FALSE(l.seen.empty());
    EXPECT_EQ(l.seen[0].begun, 1);
    uint16_t made_by = 0;
    uint32_t attributes = 0;
    EXPECT_EQ(varkel_reader_entry_attributes(l.reader, 2, &made_by, &attributes),
              c.check_central ? ZIP_OK : ZIP_ERR_FAILED);
    if (c.check_central) {
        EXPECT_EQ(attributes, 0x01B40000u);
        EXPECT_EQ(made_by, 0x032D);
    }
    EXPECT_EQ(varkel_reader_data(l.reader, "x", 1), ZIP_ERR_FAILED) << "after close";
    varkel_reader_free(l.reader);
}

INSTANTIATE_TEST_SUITE_P(, CReader,
                         testing::Values(ChunkCase{1, false, false, false}, ChunkCase{7, true, false, false},
                                         ChunkCase{4096, true, true, false}, ChunkCase{1 << 20, false, true, false},
                                         ChunkCase{13, true, false, true}, ChunkCase{1 << 20, true, true, true}));

// A callback's result stops the reader as a VarkelUnzip's does: a negative
// one is passed on, a positive one becomes ZIP_ERR_FAILED, and it is
// latched; the central check's words come through too.
TEST_F(FlatTest, CReaderStopsAndRefuses) {
    static const SmallArchive archive;
    const struct {
        const char *label;
        int32_t stop_at_begin, stop_at_end;
        int32_t result;
        size_t entries;
    } cases[] = {
        {"begin stops", -42, 0, -42, 2},
        {"end stops", 0, 7, ZIP_ERR_FAILED, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        Listener l;
        l.stop_at_begin = c.stop_at_begin;
        l.stop_at_end = c.stop_at_end;
        l.reader = varkel_reader_new(&Listener::begin, &Listener::data, &Listener::end, &l);
        ASSERT_NE(l.reader, nullptr);
        EXPECT_EQ(varkel_reader_data(l.reader, archive.bytes.data(), uint32_t(archive.bytes.size())), c.result);
        EXPECT_EQ(varkel_reader_data(l.reader, archive.bytes.data(), 1), c.result) << "latched";
        EXPECT_EQ(varkel_reader_close(l.reader), c.result);
        EXPECT_EQ(l.seen.size(), c.entries);
        varkel_reader_free(l.reader);
    }

    // No callbacks at all, and a central directory that lists one entry
    // fewer than were streamed.
    Bytes damaged = archive.bytes;
    wtest::EndRecords end = wtest::parse_end(damaged);
    damaged[end.at + 56 + 20 + 8] = uint8_t(end.entries - 1);
    damaged[end.at + 56 + 20 + 10] = uint8_t(end.entries - 1);
    varkel_reader *reader = varkel_reader_new(nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(varkel_reader_set_check_central_directory(reader, 1), ZIP_OK);
    EXPECT_EQ(varkel_reader_set_password(reader, "pw"), ZIP_OK);
    int32_t rc = varkel_reader_data(reader, damaged.data(), uint32_t(damaged.size()));
    if (rc == ZIP_OK) rc = varkel_reader_close(reader);
    EXPECT_EQ(rc, ZIP_ERR_FORMAT);
    static const char kUnset[] = "unset";
    const char *why = kUnset;
    EXPECT_EQ(varkel_reader_directory_failure(reader, &why), ZIP_OK);
    EXPECT_NE(why, kUnset) << "the answer is stored";
    varkel_reader_free(reader);
}

// Every flat function refuses a null handle with ZIP_ERR_FAILED, and an
// accessor a null place for its answer.
TEST(FlatNullHandles, RefusedAtEveryEntryPoint) {
    zip_store_stream_dir *node = reinterpret_cast<zip_store_stream_dir *>(&node);
    const char *text = "untouched";
    uint64_t u64 = 0;
    uint16_t u16 = 0;
    uint32_t u32 = 0;
    int32_t i32 = 0;
    int64_t i64 = 0;
    int begun = 0;
    const std::vector<std::pair<const char *, std::function<int32_t()>>> calls = {
        {"add_dir", [&] { return zip_store_stream_add_dir(nullptr, &node, nullptr, "d", "/"); }},
        {"add_file", [&] { return zip_store_stream_add_file(nullptr, nullptr, "f", "/etc/hostname"); }},
        {"add_stream", [&] { return zip_store_stream_add_stream(nullptr, nullptr, "s", stdin, 0, 0644); }},
        {"end", [&] { return zip_store_stream_end(nullptr); }},
        {"set_password", [&] { return zip_store_stream_set_password(nullptr, "pw"); }},
        {"set_encryption", [&] { return zip_store_stream_set_encryption(nullptr, VARKEL_ENCRYPTION_TRADITIONAL); }},
        {"set_store_modes", [&] { return zip_store_stream_set_store_modes(nullptr, 1); }},
        {"set_utf8_names", [&] { return zip_store_stream_set_utf8_names(nullptr, 1); }},
        {"set_exact_times", [&] { return zip_store_stream_set_exact_times(nullptr, 1); }},
        {"reader data", [&] { return varkel_reader_data(nullptr, "x", 1); }},
        {"reader close", [&] { return varkel_reader_close(nullptr); }},
        {"reader password", [&] { return varkel_reader_set_password(nullptr, "pw"); }},
        {"reader check", [&] { return varkel_reader_set_check_central_directory(nullptr, 1); }},
        {"reader runs", [&] { return varkel_reader_set_deliver_runs(nullptr, 1); }},
        {"reader names only", [&] { return varkel_reader_set_names_only(nullptr, 1); }},
        {"reader utf8", [&] { return varkel_reader_set_utf8_names(nullptr, 1); }},
        {"reader skip", [&] { return varkel_reader_set_skip_compressed(nullptr, 1); }},
        {"entry_name", [&] { return varkel_reader_entry_name(nullptr, &text); }},
        {"entry_size", [&] { return varkel_reader_entry_size(nullptr, &u64); }},
        {"entry_method", [&] { return varkel_reader_entry_method(nullptr, &u16); }},
        {"entry_flags", [&] { return varkel_reader_entry_flags(nullptr, &u16); }},
        {"entry_encryption", [&] { return varkel_reader_entry_encryption(nullptr, &i32); }},
        {"entry_mtime", [&] { return varkel_reader_entry_mtime(nullptr, &i64); }},
        {"entry_header_offset", [&] { return varkel_reader_entry_header_offset(nullptr, &u64); }},
        {"entry_begun", [&] { return varkel_reader_entry_begun(nullptr, &begun); }},
        {"entry_attributes", [&] { return varkel_reader_entry_attributes(nullptr, 0, &u16, &u32); }},
        {"directory_failure", [&] { return varkel_reader_directory_failure(nullptr, &text); }},
    };
    for (const auto &call : calls) EXPECT_EQ(call.second(), ZIP_ERR_FAILED) << call.first;
    EXPECT_EQ(node, nullptr) << "add_dir nulls *dir_out first";
    EXPECT_STREQ(text, "untouched");
    varkel_reader_free(nullptr);

    varkel_reader *reader = varkel_reader_new(nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(varkel_reader_entry_name(reader, nullptr), ZIP_ERR_FAILED);
    EXPECT_EQ(varkel_reader_entry_size(reader, nullptr), ZIP_ERR_FAILED);
    EXPECT_EQ(varkel_reader_data(reader, nullptr, 1), ZIP_ERR_FAILED);
    varkel_reader_free(reader);
}

}  // namespace
