// Random bytes from the kernel. A small per-thread pool keeps this to one
// system call per few hundred bytes; the pool is wiped as it is handed out.
#include "support.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

struct Pool {
    uint8_t bytes[256];
    size_t next = sizeof(bytes);
};

thread_local Pool t_pool;

void refill(Pool &pool) {
    size_t filled = 0;
    while (filled < sizeof(pool.bytes)) {
        ssize_t got = getrandom(pool.bytes + filled, sizeof(pool.bytes) - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            // Without the kernel's generator there is nothing safe to fall back on.
            std::abort();
        }
        filled += static_cast<size_t>(got);
    }
    pool.next = 0;
}

}  // namespace

extern "C" uint32_t tavix_random(void) {
    Pool &pool = t_pool;
    if (pool.next == sizeof(pool.bytes)) refill(pool);
    uint32_t value = pool.bytes[pool.next];
    pool.bytes[pool.next++] = 0;
    return value;
}
