// CRC-32 by folding with VPCLMULQDQ on 256-bit registers, 128 bytes a step:
// each register holds two neighbouring blocks, each lane its own accumulator
// (see crc32_clmul.h for the method). Only this file is compiled with
// -mavx2 -mvpclmulqdq, and nothing in it runs unless crc32_best found AVX2 and
// VPCLMULQDQ (besides PCLMULQDQ and SSE4.1) on the processor.
#include "crc32_clmul.h"

namespace varkel_support {
namespace {

// Below this the 128-bit path is as fast.
constexpr size_t kMinimumWideFold = 256;

inline __m256i load256(const uint8_t *p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)); }

inline __m256i constants256(const FoldConstants &k) {
    return _mm256_set_epi64x(static_cast<long long>(k.low_part), static_cast<long long>(k.high_part),
                             static_cast<long long>(k.low_part), static_cast<long long>(k.high_part));
}

// fold() on both lanes at once.
inline __m256i fold256(__m256i accumulator, __m256i k, __m256i next) {
    __m256i high = _mm256_clmulepi64_epi128(accumulator, k, 0x00);
    __m256i low = _mm256_clmulepi64_epi128(accumulator, k, 0x11);
    return _mm256_xor_si256(_mm256_xor_si256(high, low), next);
}

}  // namespace

uint32_t crc32_vpclmul(uint32_t state, const uint8_t *p, size_t n) {
    if (n < kMinimumWideFold) return crc32_pclmul(state, p, n);
    __m256i y0 = _mm256_xor_si256(load256(p), _mm256_zextsi128_si256(_mm_cvtsi32_si128(static_cast<int>(state))));
    __m256i y1 = load256(p + 32), y2 = load256(p + 64), y3 = load256(p + 96);
    p += 128;
    n -= 128;
    const __m256i k1024 = constants256(kFold1024);
    for (; n >= 128; p += 128, n -= 128) {
        y0 = fold256(y0, k1024, load256(p));
        y1 = fold256(y1, k1024, load256(p + 32));
        y2 = fold256(y2, k1024, load256(p + 64));
        y3 = fold256(y3, k1024, load256(p + 96));
    }
    // Registers two blocks apart fold lane by lane, then the last register's
    // two lanes into one.
    const __m256i k256 = constants256(kFold256);
    y1 = fold256(y0, k256, y1);
    y2 = fold256(y1, k256, y2);
    y3 = fold256(y2, k256, y3);
    __m128i x = fold(_mm256_castsi256_si128(y3), constants(kFold128), _mm256_extracti128_si256(y3, 1));
    return finish_fold(x, p, n);
}

}  // namespace varkel_support
