// CRC-32 by folding with PCLMULQDQ, 64 bytes a step (see crc32_clmul.h for
// the method). Only this file is compiled with -msse4.1 -mpclmul, and nothing
// in it runs unless crc32_best found both on the processor.
#include "crc32_clmul.h"

namespace varkel_support {
namespace {

// Below this the setup and the reduction cost more than table steps: on a
// recent x86 core slicing by 16 is still ahead at 96 bytes (34 ns against
// 40) and level at 112 (bench_crc32, chained calls).
constexpr size_t kMinimumFold = 128;

}  // namespace

uint32_t crc32_pclmul(uint32_t state, const uint8_t *p, size_t n) {
    if (n < kMinimumFold) return crc32_slice16(state, p, n);
    __m128i x0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(state)));
    __m128i x1 = load(p + 16), x2 = load(p + 32), x3 = load(p + 48);
    p += 64;
    n -= 64;
    const __m128i k512 = constants(kFold512);
    for (; n >= 64; p += 64, n -= 64) {
        x0 = fold(x0, k512, load(p));
        x1 = fold(x1, k512, load(p + 16));
        x2 = fold(x2, k512, load(p + 32));
        x3 = fold(x3, k512, load(p + 48));
    }
    const __m128i k128 = constants(kFold128);
    x1 = fold(x0, k128, x1);
    x2 = fold(x1, k128, x2);
    x3 = fold(x2, k128, x3);
    return finish_fold(x3, p, n);
}

}  // namespace varkel_support
