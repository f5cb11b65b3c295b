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
        for (const Chunking &chunking : all_chunkings())
            expect_in_every_delivery(archive, chunking, password, expected,
                                     "password " + (password ? '"' + std::string(password) + '"' : "none"));
    }
}

// Every name the writer stores reads back: the header's CP437 name and the
// Unicode Path field's UTF-8 one, up to the writer's limit of 65,498 bytes.
TEST(ReaderRoundTrip, NameLengths) {
    std::string accented;
    for (int i = 0; i < 200; ++i) accented += "é";  // 400 bytes of UTF-8, 200 of CP437
    std::string long_accented;
    while (long_accented.size() < 65498) long_accented += "é";
    for (const std::string &name : {std::string(255, 'n'), std::string(256, 'n'), accented,
                                    std::string(65498, 'n'), long_accented}) {
        std::vector<SourceFile> files = {{name, bytes_of("x")}};
        Bytes archive = write_archive(files);
        for (const Chunking &chunking : {kWhole, Chunking{Chunking::Random, 0, 4}})
            expect_in_every_delivery(archive, chunking, nullptr, {expected_entries(files), ZIP_OK, ZIP_OK},
                                     std::to_string(name.size()) + "-byte name");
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
