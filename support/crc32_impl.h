// The CRC-32 implementations behind CRC32_UpdateBytes, each on a bare state
// (no inversion), so that tests and benchmarks can hold them against each
// other. crc32_best is the one the library uses on this machine.
#ifndef VARKEL_CRC32_IMPL_H
#define VARKEL_CRC32_IMPL_H

#include <stddef.h>
#include <stdint.h>

namespace varkel_support {

uint32_t crc32_table_step(uint32_t state, uint8_t byte);
uint32_t crc32_bytewise(uint32_t state, const uint8_t *bytes, size_t count);
uint32_t crc32_slice16(uint32_t state, const uint8_t *bytes, size_t count);
uint32_t crc32_best(uint32_t state, const uint8_t *bytes, size_t count);

}  // namespace varkel_support

#endif
