// The CRC-32 implementations behind CRC32_UpdateBytes, each on a bare state
// (no inversion), so that tests and benchmarks can hold them against each
// other. crc32_best is the one the library uses on this machine.
#ifndef VARKEL_CRC32_IMPL_H
#define VARKEL_CRC32_IMPL_H

#include <stddef.h>
#include <stdint.h>

namespace varkel_support {

using Crc32Function = uint32_t (*)(uint32_t state, const uint8_t *bytes, size_t count);

uint32_t crc32_table_step(uint32_t state, uint8_t byte);
uint32_t crc32_bytewise(uint32_t state, const uint8_t *bytes, size_t count);
uint32_t crc32_slice16(uint32_t state, const uint8_t *bytes, size_t count);
uint32_t crc32_best(uint32_t state, const uint8_t *bytes, size_t count);

// Hardware paths, compiled in only for their processor family (see
// cmake/crc32_paths.cmake). Call one only where crc32_paths() marks it usable.
// x86-64: carry-less multiplication (PCLMULQDQ with SSE4.1).
uint32_t crc32_pclmul(uint32_t state, const uint8_t *bytes, size_t count);
// x86-64 with AVX2: the same on 256-bit registers (VPCLMULQDQ).
uint32_t crc32_vpclmul(uint32_t state, const uint8_t *bytes, size_t count);
// ARMv8 (AArch32 or AArch64): the CRC32B/CRC32W instructions.
uint32_t crc32_armv8(uint32_t state, const uint8_t *bytes, size_t count);
// 32-bit ARM with NEON (ARMv7): folding with the 8-bit carry-less multiply.
uint32_t crc32_neon(uint32_t state, const uint8_t *bytes, size_t count);

struct Crc32Path {
    const char *name;
    Crc32Function update;
    bool usable;  // this processor has the instructions the path needs
};

// Every path compiled into this build, slowest first; crc32_best is the last
// usable one. Sets *count to the number of entries.
const Crc32Path *crc32_paths(size_t *count);

// The name of the path crc32_best uses on this processor.
const char *crc32_best_name();

}  // namespace varkel_support

#endif
