// Archives of our writer read back: the same names (in UTF-8), sizes and
// bytes, however the archive is cut into data() calls.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_reader_util.h"
#include "zip_format.h"

using namespace rtest;

namespace {

const std::vector<SourceFile> &sample_files() {
    static const std::vector<SourceFile> files = {
        {"empty", {}},
        {"one", {0x5A}},
        {"dir/", {}},
        {"dir/64k.bin", vtest::pattern(0x10000, 1)},
        {"dir/64k+1.bin", vtest::pattern(0x10001, 2)},
        {"grüße/", {}},
        {"grüße/naïve café.txt", bytes_of("déjà vu\n")},
        {"日本語.txt", bytes_of("no CP437 form: the header name is ___.txt")},
    };
    return files;
}

TEST(ReaderRoundTrip, WriterArchivesInEveryChunking) {
    const char *passwords[] = {nullptr, "pw", ""};
    for (const char *password : passwords) {
        Bytes archive = write_archive(sample_files(), password);
        Outcome expected{expected_entries(sample_files()), ZIP_OK, ZIP_OK};
        for (const Chunking &chunking : all_chunkings()) {
            EXPECT_EQ(read_archive(archive, chunking, password), expected)
                << chunking.label() << ", password " << (password ? '"' + std::string(password) + '"' : "none");
        }
    }
}

// The header name is CP437 and at most 255 bytes; the UTF-8 name of the
// Unicode Path field is not limited. A longer header name is refused.
TEST(ReaderRoundTrip, NameLengths) {
    std::string accented;
    for (int i = 0; i < 200; ++i) accented += "é";  // 400 bytes of UTF-8, 200 of CP437
    struct Case {
        std::string name;
        int32_t result;
    } cases[] = {
        {std::string(255, 'n'), ZIP_OK},
        {accented, ZIP_OK},
        {std::string(256, 'n'), ZIP_ERR_FORMAT},
    };
    for (const Case &c : cases) {
        std::vector<SourceFile> files = {{c.name, bytes_of("x")}};
        Outcome got = read_archive(write_archive(files), kWhole);
        EXPECT_EQ(got.data, c.result) << c.name.size() << " bytes";
        if (c.result == ZIP_OK) {
            EXPECT_EQ(got.entries, expected_entries(files));
        } else {
            EXPECT_TRUE(got.entries.empty());
        }
    }
}

// The Unicode Path field is what turns the CP437 header name back into
// UTF-8: without it the reader passes the header's bytes on.
TEST(ReaderRoundTrip, HeaderNameWithoutUnicodePath) {
    Bytes archive = write_archive({{"日本.txt", bytes_of("x")}});
    using namespace varkel::zipfmt;
    size_t name_length = vtest::le16(archive, kLocal + local::kNameLength);
    size_t extra_at = kLocal + local::kLength + name_length;
    put16(archive.data() + extra_at, 0xCAFE);  // the Unicode Path field becomes a foreign one
    EXPECT_EQ(read_archive(archive, kWhole).entries, std::vector<EntryLog>{entry("__.txt", "x")});
}

}  // namespace
