// The support allocator: malloc with a small header that records the block's
// size, so that tests can count live blocks and bytes and look at a block just
// before it is freed. Tests also make a chosen allocation fail. While no test
// has armed anything, each call costs one relaxed atomic load over malloc.
#include "alloc_hooks.h"
#include "support.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

// The alignment makes sizeof(BlockHeader) a multiple of the strictest fundamental alignment, so
// the address just past the header suits any ordinary type, as malloc's own result would.
struct alignas(alignof(std::max_align_t)) BlockHeader {
    size_t size;
    // Fixed at allocation, so freeing a block that was never counted leaves the live totals alone.
    bool tracked;
};

std::atomic<bool> g_armed{false};
std::atomic<bool> g_tracking{false};
std::atomic<long> g_live_blocks{0};
std::atomic<size_t> g_live_bytes{0};
std::atomic<uint64_t> g_attempts{0};
std::atomic<uint64_t> g_fail_countdown{0};  // 0: no failure armed
std::atomic<bool> g_fail_sticky{false};
std::atomic<bool> g_failing{false};  // a sticky failure has begun
std::atomic<bool> g_failure_hit{false};
std::atomic<varkel_support::FreeObserver> g_observer{nullptr};
std::atomic<void *> g_observer_context{nullptr};

// Each setter below calls this after its stores. g_failing is tested separately because a sticky
// failure goes on after the countdown has reached 0.
void update_armed() {
    g_armed.store(g_tracking.load() || g_fail_countdown.load() != 0 || g_failing.load() ||
                  g_observer.load() != nullptr);
}

// Decides, for one allocation attempt while armed, whether it fails.
bool should_fail() {
    g_attempts.fetch_add(1, std::memory_order_relaxed);
    if (g_failing.load(std::memory_order_relaxed)) return true;
    uint64_t left = g_fail_countdown.load(std::memory_order_relaxed);
    // A failed exchange reloads left and tries again, so concurrent callers each consume a
    // different count and just one of them takes the step from 1 to 0. With a countdown of 3, two
    // attempts succeed (3 to 2, 2 to 1) and the third fails.
    while (left != 0) {
        if (g_fail_countdown.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
            if (left != 1) return false;
            g_failure_hit.store(true);
            if (g_fail_sticky.load()) g_failing.store(true);
            return true;
        }
    }
    return false;
}

void *allocate(size_t size, bool zero) {
    bool armed = g_armed.load(std::memory_order_relaxed);
    if (armed && should_fail()) return nullptr;
    // Without this test the sum below could wrap and yield a block smaller than its header claims.
    if (size > SIZE_MAX - sizeof(BlockHeader)) return nullptr;
    size_t total = sizeof(BlockHeader) + size;
    void *raw = zero ? std::calloc(1, total) : std::malloc(total);
    if (raw == nullptr) return nullptr;
    BlockHeader *header = static_cast<BlockHeader *>(raw);
    header->size = size;
    header->tracked = armed && g_tracking.load(std::memory_order_relaxed);
    if (header->tracked) {
        g_live_blocks.fetch_add(1, std::memory_order_relaxed);
        g_live_bytes.fetch_add(size, std::memory_order_relaxed);
    }
    return header + 1;
}

}  // namespace

extern "C" {

void *drell_dmalloc(size_t size, const char *, int) { return allocate(size, false); }

void *drell_dcalloc(size_t count, size_t size, const char *, int) {
    // Rejects a product that would wrap; a zero size skips the division. A request refused here
    // never reaches should_fail, so it is not counted as an attempt.
    if (size != 0 && count > SIZE_MAX / size) return nullptr;
    return allocate(count * size, true);
}

char *drell_dstrdup(const char *string, const char *, int) {
    size_t length = std::strlen(string);
    char *copy = static_cast<char *>(allocate(length + 1, false));
    if (copy != nullptr) std::memcpy(copy, string, length + 1);
    return copy;
}

void drell_cbcontext_free(void *pointer, const char *, int) {
    if (pointer == nullptr) return;
    // The pointer must come from allocate, since the header is read from the bytes just before it.
    BlockHeader *header = static_cast<BlockHeader *>(pointer) - 1;
    if (g_armed.load(std::memory_order_relaxed)) {
        varkel_support::FreeObserver observer = g_observer.load();
        // Runs before std::free, while the contents are still readable.
        if (observer != nullptr) observer(pointer, header->size, g_observer_context.load());
    }
    // Tested outside the armed branch, so a counted block freed after tracking stops still lowers
    // the totals.
    if (header->tracked) {
        g_live_blocks.fetch_sub(1, std::memory_order_relaxed);
        g_live_bytes.fetch_sub(header->size, std::memory_order_relaxed);
    }
    std::free(header);
}

}  // extern "C"

namespace varkel_support {

void alloc_track_start() {
    g_live_blocks.store(0);
    g_live_bytes.store(0);
    g_attempts.store(0);
    g_tracking.store(true);
    update_armed();
}

void alloc_track_stop() {
    g_tracking.store(false);
    update_armed();
}

long alloc_live_blocks() { return g_live_blocks.load(); }
size_t alloc_live_bytes() { return g_live_bytes.load(); }
uint64_t alloc_attempts() { return g_attempts.load(); }

// The count k starts from this call, not from g_attempts: 1 fails the next attempt, and 0 arms no
// failure but leaves tracking on. Totals are zeroed only if tracking was off.
void alloc_fail_at(uint64_t k, bool sticky) {
    if (!g_tracking.load()) alloc_track_start();
    g_failing.store(false);
    g_failure_hit.store(false);
    g_fail_sticky.store(sticky);
    g_fail_countdown.store(k);
    update_armed();
}

bool alloc_failure_hit() { return g_failure_hit.load(); }

void alloc_set_free_observer(FreeObserver observer, void *context) {
    // Stored before the observer, so a thread that sees the new observer also finds its context.
    g_observer_context.store(context);
    g_observer.store(observer);
    update_armed();
}

// The live totals and attempt count keep their values and stay readable until tracking next
// starts.
void alloc_reset() {
    g_fail_countdown.store(0);
    g_failing.store(false);
    g_failure_hit.store(false);
    g_observer.store(nullptr);
    g_observer_context.store(nullptr);
    g_tracking.store(false);
    update_armed();
}

}  // namespace varkel_support
