// An AES entry whose data and framing need the ZIP64 field: written by our
// writer from a sparse file and fed straight into the reader as it is
// written. With 0xFFFFFFE4 bytes the size still fits 32 bits and the
// compressed size (size + 28) does not, so the field holds it alone.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "test_util.h"
#include "varkel.h"
#include "zip_aes.h"

namespace {

constexpr uint64_t kSize = 0xFFFFFFE4;

class Counter : public varkel::VarkelUnzip {
public:
    int32_t file_begin(const char *, uint64_t entry_size) override {
        size = entry_size;
        return 0;
    }
    int32_t file_data(const uint8_t *bytes, uint32_t length) override {
        if (count == 0) first = bytes[0];
        last = bytes[length - 1];
        count += length;
        return 0;
    }
    int32_t file_end(int32_t s) override {
        status = s;
        return 0;
    }
    uint64_t size = 0, count = 0;
    uint8_t first = 0, last = 0;
    int32_t status = 1;
};

using vtest::ReaderStream;

TEST(AesZip64, CompressedSizeBeyond32Bits) {
    if (!varkel::aes::available()) GTEST_SKIP() << "this build has no AES support";
    vtest::TempDir dir;
    std::string path = dir / "sparse";
    vtest::write_sparse_file(path, kSize, 0x41, 0x5A);

    Counter reader;
    reader.set_deliver_runs(true);
    ASSERT_EQ(reader.set_password("pw"), ZIP_OK);
    {
        ReaderStream stream(reader);
        varkel::VarkelZip zip(stream.fp);
        ASSERT_EQ(zip.set_password("pw"), ZIP_OK);
        ASSERT_EQ(zip.set_encryption(VARKEL_ENCRYPTION_AES256), ZIP_OK);
        ASSERT_EQ(zip.add_file(path.c_str(), "big.bin"), ZIP_OK);
        ASSERT_EQ(zip.close(), ZIP_OK);
        EXPECT_EQ(stream.result, ZIP_OK);
        const vtest::Bytes &h = stream.head;
        EXPECT_EQ(vtest::le32(h, 18), 0xFFFFFFFFu);  // compressed size: in the ZIP64 field
        EXPECT_EQ(vtest::le32(h, 22), kSize);
        size_t zip64 = 30 + vtest::le16(h, 26) + 9 + 7;  // after the Unicode Path field
        EXPECT_EQ(vtest::le16(h, zip64), 0x0001);
        EXPECT_EQ(vtest::le16(h, zip64 + 2), 8);
        EXPECT_EQ(vtest::le64(h, zip64 + 4), kSize + 28);
    }
    EXPECT_EQ(reader.close(), ZIP_OK);
    EXPECT_EQ(reader.size, kSize);
    EXPECT_EQ(reader.count, kSize);
    EXPECT_EQ(reader.first, 0x41);
    EXPECT_EQ(reader.last, 0x5A);
    EXPECT_EQ(reader.status, ZIP_OK);
}

}  // namespace
