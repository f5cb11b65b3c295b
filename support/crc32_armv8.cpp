// CRC-32 with the ARMv8 CRC32 instructions, which compute exactly the ZIP
// polynomial's reflected register step (CRC32B/W; CRC32X on AArch64). Only
// this file is compiled with -march=armv8-a+crc, and nothing in it runs unless
// crc32_best found the instructions through the kernel's hardware caps.
#include <arm_acle.h>

#include "crc32_impl.h"

namespace varkel_support {

uint32_t crc32_armv8(uint32_t state, const uint8_t *p, size_t n) {
    // Word loads read the bytes little-endian, the order in which the
    // instructions take them (the build leaves this path out on big-endian).
    for (; n != 0 && (reinterpret_cast<uintptr_t>(p) & 7) != 0; --n) state = __crc32b(state, *p++);
#if defined(__aarch64__)
    for (; n >= 32; p += 32, n -= 32) {
        uint64_t w[4];
        __builtin_memcpy(w, p, sizeof w);
        state = __crc32d(__crc32d(__crc32d(__crc32d(state, w[0]), w[1]), w[2]), w[3]);
    }
#else
    for (; n >= 16; p += 16, n -= 16) {
        uint32_t w[4];
        __builtin_memcpy(w, p, sizeof w);
        state = __crc32w(__crc32w(__crc32w(__crc32w(state, w[0]), w[1]), w[2]), w[3]);
    }
#endif
    for (; n >= 4; p += 4, n -= 4) {
        uint32_t w;
        __builtin_memcpy(&w, p, sizeof w);
        state = __crc32w(state, w);
    }
    for (; n != 0; --n) state = __crc32b(state, *p++);
    return state;
}

}  // namespace varkel_support
