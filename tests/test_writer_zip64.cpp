// Sizes at the ZIP64 boundaries, from sparse source files of about 4 GiB,
// written to streams that keep only the headers. An entry whose data is
// not needed is cut short by a stream that takes its header alone, so that
// only the first pass over the file is paid for.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "test_util.h"
#include "test_writer_util.h"
#include "varkel.h"

using vtest::Bytes;
using wtest::Header;
using wtest::KeyStream;
using wtest::Writer;

namespace {

struct Zip64Case {
    const char *label;
    uint64_t size;
    const char *password;
    bool whole;  // write the data and the central directory too
    uint32_t csize, usize;               // the 32-bit fields
    std::vector<uint64_t> local_zip64;   // values of the local ZIP64 field
    std::vector<uint64_t> central_zip64; // ... of the central one
};

std::ostream &operator<<(std::ostream &os, const Zip64Case &c) { return os << c.label; }

class Zip64Sizes : public testing::TestWithParam<Zip64Case> {
protected:
    vtest::TempDir dir;

    std::string sparse_file(uint64_t size) {
        std::string path = dir / "sparse";
        vtest::write_file(path, std::string("head"));
        if (truncate(path.c_str(), off_t(size)) != 0) throw std::runtime_error("truncate failed");
        return path;
    }
};

const char kName[] = "big.bin";
constexpr uint64_t kFixedHeader = 30 + 7 + 9 + 7;  // local header of big.bin without ZIP64 field

void expect_sizes(const Header &h, const Zip64Case &c, const std::vector<uint64_t> &zip64) {
    EXPECT_EQ(h.flags, c.password != nullptr ? 1 : 0);
    EXPECT_EQ(h.csize, c.csize);
    EXPECT_EQ(h.usize, c.usize);
    EXPECT_EQ(h.zip64, zip64);
    if (zip64.empty()) {
        EXPECT_EQ(h.extra_ids, std::vector<uint16_t>{0x7075});
        EXPECT_EQ(h.extra_length, 7 + 9);
    } else {
        EXPECT_EQ(h.extra_ids, (std::vector<uint16_t>{0x7075, 0x0001}));
        EXPECT_EQ(h.zip64_size, 8 * zip64.size());
        EXPECT_EQ(h.extra_length, 7 + 9 + 4 + 8 * zip64.size());  // U + 21 or U + 29
    }
}

TEST_P(Zip64Sizes, HeaderFields) {
    const Zip64Case &c = GetParam();
    std::string path = sparse_file(c.size);
    const uint64_t local_length = kFixedHeader + (c.local_zip64.empty() ? 0 : 4 + 8 * c.local_zip64.size());
    const uint64_t data_start = local_length + (c.password != nullptr ? 12 : 0);

    if (!c.whole) {
        vtest::CaptureStream out(data_start);
        Writer zip(out.fp());
        ASSERT_EQ(zip.set_password(c.password), ZIP_OK);
        ASSERT_EQ(zip.add_file(path.c_str(), kName), ZIP_ERR_WRITE);
        ASSERT_EQ(out.accepted(), data_start);
        Header h = wtest::parse_local(out.bytes(), 0);
        expect_sizes(h, c, c.local_zip64);
        EXPECT_EQ(h.end, local_length);
        return;
    }

    // The entry in full, then a small one whose local header starts beyond
    // 4 GiB, so that the central directory does too.
    vtest::DiscardingStream out;
    out.keep(0, data_start);
    std::string small = dir / "small";
    vtest::write_file(small, std::string("tail"));
    Writer zip(out.fp());
    ASSERT_EQ(zip.set_password(c.password), ZIP_OK);
    ASSERT_EQ(zip.add_file(path.c_str(), kName), ZIP_OK);
    const uint64_t second = zip.written();
    ASSERT_EQ(second, data_start + c.size);
    ASSERT_EQ(zip.set_password(nullptr), ZIP_OK);
    out.keep(second, UINT64_MAX);
    ASSERT_EQ(zip.add_file(small.c_str(), "small"), ZIP_OK);
    const uint64_t directory = zip.written();
    ASSERT_EQ(zip.close(), ZIP_OK);
    ASSERT_EQ(zip.written(), out.count());

    Header local = wtest::parse_local(out.at(0, size_t(data_start)), 0);
    expect_sizes(local, c, c.local_zip64);
    if (c.password != nullptr) {
        Bytes plain = KeyStream(c.password).decrypt(out.at(local_length, 12));
        EXPECT_EQ(plain[11], uint8_t(local.crc >> 24));
    }
    Bytes tail = out.at(second, size_t(out.count() - second));
    wtest::Archive rest = wtest::parse_archive(tail, second);
    ASSERT_EQ(rest.centrals.size(), 2u);
    const Header &big = rest.centrals[0], &next = rest.centrals[1];
    expect_sizes(big, c, c.central_zip64);
    EXPECT_EQ(big.crc, local.crc);
    EXPECT_EQ(big.offset, 0u);
    EXPECT_EQ(next.offset, 0xFFFFFFFFu);
    EXPECT_EQ(next.zip64, std::vector<uint64_t>{second});
    EXPECT_EQ(next.extra_length, 5 + 9 + 12);
    EXPECT_EQ(rest.end.zip64_dir_offset, directory);
    EXPECT_EQ(rest.end.dir_offset, 0xFFFFFFFFu);
    EXPECT_EQ(rest.end.locator_offset, directory + rest.end.zip64_dir_size);
    EXPECT_EQ(rest.end.dir_size, rest.end.zip64_dir_size);
    EXPECT_EQ(rest.end.entries, 2);
}

constexpr uint32_t M = 0xFFFFFFFF;  // the ZIP64 marker

INSTANTIATE_TEST_SUITE_P(
    , Zip64Sizes,
    testing::Values(
        Zip64Case{"plain_FFFFFFFE_fits", 0xFFFFFFFE, nullptr, true, 0xFFFFFFFE, 0xFFFFFFFE, {}, {}},
        Zip64Case{"plain_FFFFFFFF_both_sizes", 0xFFFFFFFF, nullptr, true, M, M, {0xFFFFFFFF, 0xFFFFFFFF},
                  {0xFFFFFFFF, 0xFFFFFFFF}},
        Zip64Case{"encrypted_FFFFFFF2_fits", 0xFFFFFFF2, "pw", false, 0xFFFFFFFE, 0xFFFFFFF2, {}, {}},
        Zip64Case{"encrypted_FFFFFFF3_compressed_alone", 0xFFFFFFF3, "pw", true, M, 0xFFFFFFF3, {0xFFFFFFFF},
                  {0xFFFFFFFF}},
        Zip64Case{"encrypted_FFFFFFFE_compressed_alone", 0xFFFFFFFE, "pw", false, M, 0xFFFFFFFE,
                  {0xFFFFFFFEull + 12}, {}},
        Zip64Case{"encrypted_FFFFFFFF_both_sizes", 0xFFFFFFFF, "", false, M, M, {0xFFFFFFFF, 0xFFFFFFFFull + 12},
                  {}}),
    [](const testing::TestParamInfo<Zip64Case> &info) { return std::string(info.param.label); });

}  // namespace
