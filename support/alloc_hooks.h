/*
 * Test-only controls of the support allocator. They are compiled into the
 * library but never exported from the shared object: tests link the static
 * build. Everything here is atomic, and costs one relaxed load per allocation
 * while nothing is armed.
 */
#ifndef VARKEL_ALLOC_HOOKS_H
#define VARKEL_ALLOC_HOOKS_H

#include <stddef.h>
#include <stdint.h>

namespace varkel_support {

/* Starts counting live blocks and bytes. Blocks allocated before arming are
 * never counted, so a count taken after arming starts from zero. */
void alloc_track_start();
void alloc_track_stop();
long alloc_live_blocks();
size_t alloc_live_bytes();
/* Allocations that were attempted since tracking started (failed ones too). */
uint64_t alloc_attempts();

/* Makes the k-th allocation from now fail (k >= 1): only that one, or, when
 * `sticky`, that one and all after it. k = 0 disarms. Arming also starts
 * tracking. */
void alloc_fail_at(uint64_t k, bool sticky = false);
/* True when an armed failure has been delivered. */
bool alloc_failure_hit();

/* Called with every block's bytes just before it is freed (while armed or
 * tracked); null removes it. */
using FreeObserver = void (*)(const void *block, size_t size, void *context);
void alloc_set_free_observer(FreeObserver observer, void *context);

/* Ends every arming: no failure, no observer, no tracking. */
void alloc_reset();

}  // namespace varkel_support

#endif
