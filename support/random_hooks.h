/*
 * Test-only controls of the random source, like those of the allocator in
 * alloc_hooks.h: compiled into the library, never exported from the shared
 * object. They act on every thread; emptying the pool acts on the calling
 * thread's.
 */
#ifndef VARKEL_RANDOM_HOOKS_H
#define VARKEL_RANDOM_HOOKS_H

#include <stdint.h>

namespace varkel_support {

/* From now on getrandom behaves as if it failed with `getrandom_errno`
 * (0: the real getrandom), and /dev/urandom as if it could not be opened
 * when `urandom_fails`. Empties the calling thread's pool, so the next byte
 * comes from the sources as set. */
void random_simulate(int getrandom_errno, bool urandom_fails);
/* Pool fills that /dev/urandom gave, since the process started. */
uint64_t random_urandom_fills();
/* The real sources again, and an empty pool. */
void random_reset();

}  // namespace varkel_support

#endif
