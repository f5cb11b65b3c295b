// The writer without entries: the three end records and what close() leaves.
#include <gtest/gtest.h>

#include "test_util.h"
#include "varkel.h"

using vtest::Bytes;

namespace {

class Writer : public varkel::VarkelZip {
public:
    using VarkelZip::VarkelZip;
    const char *held() const { return password; }
    uint64_t written() const { return bytes_written; }
    bool has_files() const { return files != nullptr; }
};

const Bytes kEmptyArchive = {
    // ZIP64 end of central directory record
    0x50, 0x4b, 0x06, 0x06, 44, 0, 0, 0, 0, 0, 0, 0, 0x2d, 0x03, 0x2d, 0x00,  //
    0, 0, 0, 0, 0, 0, 0, 0,                                                   // disks
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                           // entries
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                           // size, offset
    // locator
    0x50, 0x4b, 0x06, 0x07, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0,
    // end of central directory record
    0x50, 0x4b, 0x05, 0x06, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

TEST(WriterFrame, EmptyArchiveIsExactly98Bytes) {
    vtest::CaptureStream out;
    Writer zip(out.fp());
    EXPECT_EQ(out.accepted(), 0u);  // construction writes nothing
    EXPECT_EQ(zip.close(), ZIP_OK);
    ASSERT_EQ(kEmptyArchive.size(), 98u);
    EXPECT_EQ(out.bytes(), kEmptyArchive);
    EXPECT_EQ(zip.written(), 98u);
}

TEST(WriterFrame, CloseRemovesThePassword) {
    vtest::CaptureStream out;
    Writer zip(out.fp());
    ASSERT_EQ(zip.set_password("pw"), ZIP_OK);
    EXPECT_EQ(zip.close(), ZIP_OK);
    EXPECT_EQ(zip.held(), nullptr);
}

// A second close() writes nothing (it once wrote the end records again, an
// empty directory behind the first) and returns the first one's result.
TEST(WriterFrame, SecondCloseWritesNothing) {
    vtest::CaptureStream out;
    Writer zip(out.fp());
    ASSERT_EQ(zip.close(), ZIP_OK);
    ASSERT_EQ(zip.close(), ZIP_OK);
    EXPECT_EQ(out.bytes(), kEmptyArchive);
    EXPECT_EQ(zip.written(), 98u);
}

// Each of close()'s six writes (signature and body of each record) in turn
// falls short: close() reports it, stops, and leaves no password and no list.
TEST(WriterFrame, ShortWriteAtEachWriteOfClose) {
    const uint64_t write_ends[] = {4, 56, 60, 76, 80, 98};
    uint64_t previous_end = 0;
    for (uint64_t end : write_ends) {
        for (uint64_t limit : {previous_end, end - 1}) {
            vtest::CaptureStream out(limit);
            Writer zip(out.fp());
            ASSERT_EQ(zip.set_password("pw"), ZIP_OK);
            EXPECT_EQ(zip.close(), ZIP_ERR_WRITE) << "limit " << limit;
            EXPECT_EQ(zip.held(), nullptr);
            EXPECT_FALSE(zip.has_files());
            EXPECT_EQ(zip.written(), out.accepted()) << "limit " << limit;
            EXPECT_EQ(out.bytes(), Bytes(kEmptyArchive.begin(), kEmptyArchive.begin() + long(limit)));
        }
        previous_end = end;
    }
}

TEST(WriterFrame, DestroyingWithoutCloseWritesNothing) {
    vtest::CaptureStream out;
    { Writer zip(out.fp()); }
    EXPECT_EQ(out.accepted(), 0u);
}

}  // namespace
