// What a 32-bit target makes harder: sizes from the caller that do not fit a
// 32-bit size_t once a header is added, and file times past January 2038,
// which a 32-bit time_t cannot hold.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <string>

#include "alloc_hooks.h"
#include "test_util.h"
#include "varkel.h"
#include "zip_format.h"

namespace {

using namespace varkel::zipfmt;

class CountingReader : public varkel::VarkelUnzip {
public:
    int calls = 0;
    int32_t file_begin(const char *, uint64_t) override { return ++calls, 0; }
    int32_t file_data(const uint8_t *, uint32_t) override { return ++calls, 0; }
    int32_t file_end(int32_t) override { return ++calls, 0; }
};

// `size` readable bytes that end right at an inaccessible page, so reading
// one byte past them faults.
class GuardedBuffer {
public:
    explicit GuardedBuffer(size_t size) : page_(size_t(sysconf(_SC_PAGESIZE))), size_(size) {
        map_ = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map_ == MAP_FAILED) throw std::runtime_error("mmap failed");
        if (mprotect(static_cast<char *>(map_) + page_, page_, PROT_NONE) != 0)
            throw std::runtime_error("mprotect failed");
        std::memset(bytes(), 0x5A, size_);
    }
    ~GuardedBuffer() { munmap(map_, 2 * page_); }
    GuardedBuffer(const GuardedBuffer &) = delete;
    GuardedBuffer &operator=(const GuardedBuffer &) = delete;
    uint8_t *bytes() const { return static_cast<uint8_t *>(map_) + page_ - size_; }

private:
    size_t page_;
    size_t size_;
    void *map_;
};

// A chunk length near 2^32 cannot be queued on a 32-bit target: the block for
// the chunk and its record does not fit size_t (or any address space). The
// reader must say so before it copies a byte of the caller's buffer, which is
// much shorter than the length claims. On a 64-bit host such a block could
// well be allocated, so there the allocation is made to fail instead: the
// result must be the same, and the buffer still untouched.
TEST(HugeChunk, IsRefusedBeforeTheBufferIsRead) {
    const uint32_t lengths[] = {0xFFFFFFF0u, 0xFFFFFFF4u, 0xFFFFFFFFu};
    for (uint32_t length : lengths) {
        SCOPED_TRACE(length);
        GuardedBuffer buffer(16);
        CountingReader reader;
        if (sizeof(size_t) > sizeof(uint32_t)) varkel_support::alloc_fail_at(1, true);
        EXPECT_EQ(reader.data(buffer.bytes(), length), ZIP_ERR_NOMEM);
        EXPECT_EQ(reader.calls, 0);
    }
}

// 2040-06-15 10:20:30 UTC, past the end of a 32-bit time_t, set by the host's
// touch so that the test does not depend on the width of its own time_t.
constexpr const char *kAfter2038 = "@2223368430";
constexpr uint16_t kAfter2038DosTime = 10 << 11 | 20 << 5 | 30 >> 1;
constexpr uint16_t kAfter2038DosDate = (2040 - 1980) << 9 | 6 << 5 | 15;

class After2038 : public testing::Test {
protected:
    void SetUp() override {
        const char *tz = getenv("TZ");
        had_tz_ = tz != nullptr;
        if (had_tz_) saved_tz_ = tz;
        setenv("TZ", "UTC0", 1);
        tzset();
    }
    void TearDown() override {
        if (had_tz_) setenv("TZ", saved_tz_.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }
    void make_late(const std::string &path) {
        ASSERT_EQ(vtest::run(std::string("touch -d ") + kAfter2038 + " '" + path + "'"), 0);
    }
    vtest::TempDir dir_;

private:
    bool had_tz_ = false;
    std::string saved_tz_;
};

TEST_F(After2038, FileKeepsItsModificationTime) {
    std::string file = dir_ / "late.txt";
    vtest::write_file(file, "late");
    make_late(file);
    vtest::CaptureStream out;
    {
        varkel::VarkelZip zip(out.fp());
        ASSERT_EQ(zip.add_file(file.c_str(), "late.txt"), ZIP_OK);
        ASSERT_EQ(zip.close(), ZIP_OK);
    }
    EXPECT_EQ(vtest::le16(out.bytes(), kSignatureLength + local::kModTime), kAfter2038DosTime);
    EXPECT_EQ(vtest::le16(out.bytes(), kSignatureLength + local::kModDate), kAfter2038DosDate);
}

TEST_F(After2038, DirectoryIsStillADirectory) {
    std::string sub = dir_ / "late";
    ASSERT_EQ(vtest::run("mkdir '" + sub + "'"), 0);
    make_late(sub);
    vtest::CaptureStream out;
    zip_store_stream *handle = zip_store_stream_start(out.fp());
    ASSERT_NE(handle, nullptr);
    zip_store_stream_dir *node = nullptr;
    EXPECT_EQ(zip_store_stream_add_dir(handle, &node, nullptr, "late", sub.c_str()), ZIP_OK);
    EXPECT_NE(node, nullptr);
    EXPECT_EQ(zip_store_stream_end(handle), ZIP_OK);
    EXPECT_EQ(vtest::le16(out.bytes(), kSignatureLength + local::kModDate), kAfter2038DosDate);
}

}  // namespace
