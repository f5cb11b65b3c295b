// The floor loop's work per run of bytes, compiled apart from any callback so
// that the compiler sees no implementation of file_data and makes a real
// virtual call for every byte, as the library's reader must.
#ifndef VARKEL_BENCH_FLOOR_DELIVER_H
#define VARKEL_BENCH_FLOOR_DELIVER_H

#include <cstddef>
#include <cstdint>

#include "varkel.h"

// One file_data(byte, 1) call per byte, then the bytes' CRC-32 added to `crc`.
uint32_t floor_deliver(varkel::VarkelUnzip &sink, const uint8_t *bytes, size_t count, uint32_t crc);
// The bytes' CRC-32 added to `crc`, then one file_data(bytes, count) call.
uint32_t floor_deliver_run(varkel::VarkelUnzip &sink, const uint8_t *bytes, size_t count, uint32_t crc);

#endif
