// The tests' main: every test starts with the allocator counting and must end
// with no block of the library still live.
#include <gtest/gtest.h>

#include <cstdio>

#include "alloc_hooks.h"

namespace {

bool g_leaked = false;

class LeakCheck : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo &) override {
        varkel_support::alloc_reset();
        varkel_support::alloc_track_start();
    }
    void OnTestEnd(const testing::TestInfo &info) override {
        long live = varkel_support::alloc_live_blocks();
        varkel_support::alloc_reset();
        if (live != 0) {
            g_leaked = true;
            std::fprintf(stderr, "LEAK: %s.%s left %ld live block(s)\n", info.test_suite_name(),
                         info.name(), live);
        }
    }
};

}  // namespace

int main(int argc, char **argv) {
    testing::InitGoogleTest(&argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(new LeakCheck);
    int rc = RUN_ALL_TESTS();
    return rc != 0 || g_leaked ? 1 : 0;
}
