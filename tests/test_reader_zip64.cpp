// An entry of more than 4 GiB, written by our writer from a sparse file and
// fed straight into the reader as the writer produces it: the size comes
// from the ZIP64 field, and every byte arrives.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "test_util.h"
#include "varkel.h"

namespace {

constexpr uint64_t kSize = (uint64_t(1) << 32) + 1;

// Keeps what the callbacks saw of one entry without keeping its bytes.
class Counter : public varkel::VarkelUnzip {
public:
    int32_t file_begin(const char *entry_name, uint64_t entry_size) override {
        name = entry_name;
        size = entry_size;
        return 0;
    }
    int32_t file_data(const uint8_t *bytes, uint32_t length) override {
        if (count == 0) first = *bytes;
        last = *bytes;
        count += length;
        return 0;
    }
    int32_t file_end(int32_t s) override {
        status = s;
        ++ends;
        return 0;
    }
    std::string name;
    uint64_t size = 0, count = 0;
    uint8_t first = 0, last = 0;
    int32_t status = 1;
    int ends = 0;
};

using vtest::ReaderStream;

TEST(ReaderZip64, EntryOfMoreThan4GiB) {
    vtest::TempDir dir;
    std::string path = dir / "sparse";
    vtest::write_sparse_file(path, kSize, 0x41, 0x5A);

    Counter reader;
    {
        ReaderStream stream(reader);
        varkel::VarkelZip zip(stream.fp);
        ASSERT_EQ(zip.add_file(path.c_str(), "big.bin"), ZIP_OK);
        ASSERT_EQ(zip.close(), ZIP_OK);
        EXPECT_EQ(stream.result, ZIP_OK);
    }
    EXPECT_EQ(reader.close(), ZIP_OK);
    EXPECT_EQ(reader.name, "big.bin");
    EXPECT_EQ(reader.size, kSize);
    EXPECT_EQ(reader.count, kSize);
    EXPECT_EQ(reader.first, 0x41);
    EXPECT_EQ(reader.last, 0x5A);
    EXPECT_EQ(reader.status, ZIP_OK);
    EXPECT_EQ(reader.ends, 1);
}

}  // namespace
