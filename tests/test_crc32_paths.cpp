// Every CRC-32 path this build has and this processor runs gives the register
// of the byte-at-a-time path: on every short length at every alignment from
// random states, and on long buffers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "crc32_impl.h"
#include "test_util.h"

using varkel_support::Crc32Path;

namespace {

std::vector<Crc32Path> usable_fast_paths() {
    size_t count = 0;
    const Crc32Path *paths = varkel_support::crc32_paths(&count);
    std::vector<Crc32Path> out;
    for (size_t i = 0; i < count; ++i)
        if (paths[i].usable && std::strcmp(paths[i].name, "bytewise") != 0) out.push_back(paths[i]);
    out.push_back({"best", varkel_support::crc32_best, true});
    return out;
}

bool has_path(const char *name) {
    size_t count = 0;
    const Crc32Path *paths = varkel_support::crc32_paths(&count);
    for (size_t i = 0; i < count; ++i)
        if (std::strcmp(paths[i].name, name) == 0) return true;
    return false;
}

// A build for a processor family with CRC instructions compiles its path in;
// whether this processor runs it is the run-time check's business.
TEST(Crc32Paths, BuildHasThePathOfItsProcessor) {
    EXPECT_TRUE(has_path("slice16"));
#if defined(__x86_64__)
    EXPECT_TRUE(has_path("pclmul"));
#elif defined(__arm__)
    EXPECT_TRUE(has_path("armv8"));
    EXPECT_TRUE(has_path("neon"));
#elif defined(__aarch64__)
    EXPECT_TRUE(has_path("armv8"));
#endif
    std::string usable;
    for (const Crc32Path &path : usable_fast_paths()) usable += std::string(" ") + path.name;
    RecordProperty("usable", usable);
}

// Which path a processor should get is known to whoever chose the processor
// (scripts/test-arm.sh runs the suite under emulated cores with and without
// the CRC32 instructions), so it says so in VARKEL_EXPECT_CRC32_PATH; the
// tests below then check that path against the table.
TEST(Crc32Paths, ChosenPathIsTheOneThisProcessorShouldGet) {
    const char *expected = std::getenv("VARKEL_EXPECT_CRC32_PATH");
    if (expected == nullptr) GTEST_SKIP() << "VARKEL_EXPECT_CRC32_PATH not set; chosen: "
                                          << varkel_support::crc32_best_name();
    EXPECT_STREQ(varkel_support::crc32_best_name(), expected);
}

TEST(Crc32Paths, EveryShortLengthAlignmentAndState) {
    const size_t kMaxLength = 600, kAlignments = 16;
    vtest::Bytes data = vtest::pattern(kMaxLength + kAlignments, 11);
    std::mt19937 random(5);
    for (const Crc32Path &path : usable_fast_paths())
        for (size_t offset = 0; offset < kAlignments; ++offset)
            for (size_t length = 0; length <= kMaxLength; ++length) {
                uint32_t state = random();
                const uint8_t *p = data.data() + offset;
                ASSERT_EQ(path.update(state, p, length), varkel_support::crc32_bytewise(state, p, length))
                    << path.name << " offset " << offset << " length " << length << " state " << state;
            }
}

TEST(Crc32Paths, LongBuffers) {
    vtest::Bytes data = vtest::pattern((4 << 20) + 64, 12);
    for (size_t length : {size_t(65536), size_t(1 << 20) + 13, size_t(4 << 20) + 63})
        for (uint32_t state : {0u, 0xFFFFFFFFu, 0x9E3779B9u}) {
            uint32_t want = varkel_support::crc32_bytewise(state, data.data() + 1, length);
            for (const Crc32Path &path : usable_fast_paths())
                EXPECT_EQ(path.update(state, data.data() + 1, length), want) << path.name << " length " << length;
        }
}

}  // namespace
