// Random bytes from the kernel. A small per-thread pool keeps this to one
// system call per few hundred bytes; the pool is wiped as it is handed out.
//
// getrandom is asked never to block: on an early-boot system its pool may not
// be ready, and a library must not stall its host. When it cannot answer (not
// ready, absent on an old kernel, refused by a seccomp filter) the bytes come
// from /dev/urandom, and when that cannot be read either the caller is told,
// so that it can fail its operation rather than the process.
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "random_hooks.h"
#include "support.h"

namespace {

struct Pool {
    uint8_t bytes[256];
    size_t next = sizeof(bytes);
};

thread_local Pool t_pool;

// Test controls; see random_hooks.h.
std::atomic<int> g_getrandom_errno{0};
std::atomic<bool> g_urandom_fails{false};
std::atomic<uint64_t> g_urandom_fills{0};

bool fill_from_getrandom(uint8_t *out, size_t length) {
    size_t filled = 0;
    while (filled < length) {
        int simulated = g_getrandom_errno.load(std::memory_order_relaxed);
        ssize_t got = -1;
        if (simulated != 0) errno = simulated;
        else got = getrandom(out + filled, length - filled, GRND_NONBLOCK);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        filled += size_t(got);
    }
    return true;
}

bool fill_from_urandom(uint8_t *out, size_t length) {
    if (g_urandom_fails.load(std::memory_order_relaxed)) return false;
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    size_t filled = 0;
    while (filled < length) {
        ssize_t got = read(fd, out + filled, length - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        filled += size_t(got);
    }
    close(fd);
    if (filled == length) g_urandom_fills.fetch_add(1, std::memory_order_relaxed);
    return filled == length;
}

bool refill(Pool &pool) {
    if (!fill_from_getrandom(pool.bytes, sizeof pool.bytes) && !fill_from_urandom(pool.bytes, sizeof pool.bytes)) {
        std::memset(pool.bytes, 0, sizeof pool.bytes);
        return false;
    }
    pool.next = 0;
    return true;
}

}  // namespace

extern "C" bool tavix_random_fill(void *out, size_t length) {
    Pool &pool = t_pool;
    uint8_t *bytes = static_cast<uint8_t *>(out);
    size_t done = 0;
    while (done < length) {
        if (pool.next == sizeof pool.bytes && !refill(pool)) {
            std::memset(out, 0, length);
            return false;
        }
        size_t take = sizeof pool.bytes - pool.next;
        if (take > length - done) take = length - done;
        std::memcpy(bytes + done, pool.bytes + pool.next, take);
        std::memset(pool.bytes + pool.next, 0, take);
        pool.next += take;
        done += take;
    }
    return true;
}

extern "C" uint32_t tavix_random(void) {
    uint8_t byte;
    return tavix_random_fill(&byte, 1) ? byte : 0;
}

namespace varkel_support {

void random_simulate(int getrandom_errno, bool urandom_fails) {
    g_getrandom_errno.store(getrandom_errno, std::memory_order_relaxed);
    g_urandom_fails.store(urandom_fails, std::memory_order_relaxed);
    t_pool.next = sizeof t_pool.bytes;  // the next byte asks the sources
}

uint64_t random_urandom_fills() { return g_urandom_fills.load(std::memory_order_relaxed); }

void random_reset() { random_simulate(0, false); }

}  // namespace varkel_support
