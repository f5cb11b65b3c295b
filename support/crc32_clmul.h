// Carry-less multiplication (PCLMULQDQ) for CRC-32 on x86-64: the constants
// and the steps shared by the 128-bit and the 256-bit folding paths. Include
// it only in a file compiled for SSE4.1 and PCLMULQDQ at least; everything
// here has internal linkage, so each such file keeps its own copy, compiled
// for its own instructions.
//
// Polynomials over GF(2). The register is kept "reflected": in a w-bit
// reflected value bit j holds the coefficient of x^(w-1-j), which is also how
// a run of bytes reads as a polynomial (bit 0 of the first byte is the highest
// term). For a message M of n bytes and a starting state S the register ends
// as (S·x^(8n) + M·x^32) mod P; XORing S into the first four bytes turns this
// into M'·x^32 mod P, with M' the altered message.
//
// Folding. A 128-bit accumulator A stands for all data so far, its last bit
// at x^0. Appending the next 16 bytes B gives A·x^128 + B, and reducing the
// parts of A modulo P keeps it within 128 bits: with A = H·x^64 + L,
//     A·x^D  ≡  H·(x^(D+64) mod P) + L·(x^D mod P)    (mod P)
// and each product of a 64-bit part with a 32-bit remainder has fewer than 96
// terms. k accumulators take every k-th block, each folded over D = 128·k
// bits, and are then folded into one: each into the next over the distance
// between them.
//
// A carry-less product of a w1-bit and a w2-bit reflected value is the
// (w1+w2-1)-bit reflected product; read as w1+w2 bits it is the product times
// x. Each constant below makes up for that factor: a remainder K kept in the
// upper half of a 64-bit lane is a 64-bit reflected K, and the 128-bit
// product with a lane of A stands for x·part·K, so the constants are
// x^(D+63) mod P for H and x^(D-1) mod P for L.
//
// Reduction to the register, A·x^32 mod P:
//  1. Folding H with x^63 mod P twice (D = 0) shrinks A from 128 to 96 and
//     then to 64 significant bits, T, all in the lane that held L.
//  2. T = U·x^32 + V; T·x^32 ≡ U·(x^64 mod P) + V·x^32 = R, 64 bits.
//  3. Barrett: with R = R1·x^32 + R0 and mu = floor(x^64 / P), the quotient
//     floor(R / P) is exactly floor(R1·mu / x^32) (no correction step over
//     GF(2)), and R mod P = R0 + (Q·P mod x^32).
// All constants are computed at compile time from the polynomial.
#ifndef VARKEL_CRC32_CLMUL_H
#define VARKEL_CRC32_CLMUL_H

#include <immintrin.h>

#include "crc32_impl.h"
#include "crc32_poly.h"

namespace varkel_support {
namespace {

constexpr uint64_t reflect(uint64_t value, int width) {
    uint64_t out = 0;
    for (int bit = 0; bit < width; ++bit)
        if ((value >> bit) & 1) out |= uint64_t(1) << (width - 1 - bit);
    return out;
}

constexpr uint64_t kPolynomial = (uint64_t(1) << 32) | reflect(kReflectedPolynomial, 32);  // bit i: x^i

// floor(x^64 / P) in plain bit order, by long division. Its first step
// subtracts x^32·P, which leaves x^32·(P - x^32) within 64 bits.
constexpr uint64_t quotient_x64_by_p() {
    uint64_t quotient = uint64_t(1) << 32;
    uint64_t rest = (kPolynomial ^ (uint64_t(1) << 32)) << 32;
    for (int bit = 63; bit >= 32; --bit)
        if ((rest >> bit) & 1) {
            quotient |= uint64_t(1) << (bit - 32);
            rest ^= kPolynomial << (bit - 32);
        }
    return quotient;
}

// A remainder as a 64-bit reflected value: its 32 bits in the upper half.
constexpr uint64_t lane(unsigned power) { return uint64_t(x_power_mod_p(power)) << 32; }

struct FoldConstants {
    uint64_t high_part, low_part;  // multiply H (lower lane) and L (upper lane)
};

constexpr FoldConstants fold_over(unsigned distance) {
    return {lane(distance + 63), lane(distance - 1)};
}

constexpr FoldConstants kFold1024 = fold_over(1024);
constexpr FoldConstants kFold512 = fold_over(512);
constexpr FoldConstants kFold256 = fold_over(256);
constexpr FoldConstants kFold128 = fold_over(128);
constexpr uint64_t kShrink = lane(63);                  // step 1, lower lane
constexpr uint64_t kX64 = x_power_mod_p(63);            // step 2, 32-bit reflected
constexpr uint64_t kMu = reflect(quotient_x64_by_p(), 33);
constexpr uint64_t kP = reflect(kPolynomial, 33);

inline __m128i load(const uint8_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }

inline __m128i constants(const FoldConstants &k) {
    return _mm_set_epi64x(static_cast<long long>(k.low_part), static_cast<long long>(k.high_part));
}

// accumulator·x^D + next, reduced to 128 bits.
inline __m128i fold(__m128i accumulator, __m128i k, __m128i next) {
    __m128i high = _mm_clmulepi64_si128(accumulator, k, 0x00);
    __m128i low = _mm_clmulepi64_si128(accumulator, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(high, low), next);
}

inline uint64_t clmul64(uint64_t a, uint64_t b) {
    __m128i product = _mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<long long>(a)),
                                           _mm_cvtsi64_si128(static_cast<long long>(b)), 0x00);
    return static_cast<uint64_t>(_mm_cvtsi128_si64(product));
}

// The register for accumulator·x^32 mod P.
inline uint32_t reduce(__m128i a) {
    const __m128i shrink = _mm_set_epi64x(0, static_cast<long long>(kShrink));
    const __m128i upper_lane = _mm_set_epi64x(-1, 0);
    a = _mm_xor_si128(_mm_clmulepi64_si128(a, shrink, 0x00), _mm_and_si128(a, upper_lane));
    a = _mm_xor_si128(_mm_clmulepi64_si128(a, shrink, 0x00), _mm_and_si128(a, upper_lane));
    uint64_t t = static_cast<uint64_t>(_mm_extract_epi64(a, 1));
    uint64_t r = clmul64(t & 0xFFFFFFFFu, kX64) ^ (t >> 32);
    uint64_t quotient = clmul64(r & 0xFFFFFFFFu, kMu) & 0xFFFFFFFFu;
    return uint32_t(r >> 32) ^ uint32_t(clmul64(quotient, kP) >> 32);
}

// Folds the whole 16-byte blocks left at `p` into the accumulator, reduces
// it, and takes the last bytes with table steps.
inline uint32_t finish_fold(__m128i accumulator, const uint8_t *p, size_t n) {
    const __m128i k128 = constants(kFold128);
    for (; n >= 16; p += 16, n -= 16) accumulator = fold(accumulator, k128, load(p));
    return crc32_slice16(reduce(accumulator), p, n);
}

}  // namespace
}  // namespace varkel_support

#endif
