// CRC-32 on 32-bit ARM with NEON but without the CRC32 instructions (ARMv7:
// Cortex-A7, A9, A15), by folding with the 8×8-bit carry-less multiply
// vmull.p8. Only this file is compiled with -mfpu=neon, and nothing in it
// runs unless crc32_best found NEON through the kernel's hardware caps.
//
// Polynomials over GF(2), reflected as the register is: a run of bytes reads
// as a polynomial whose highest term is bit 0 of the first byte. In a 16-byte
// block, bit b of byte i (register bit 8i+b) is the coefficient of
// x^(127-8i-b), so byte i stands for a_i(x)·x^(120-8i), a_i being the byte
// read with bit 0 as x^7.
//
// The accumulator A, one 16-byte block, stands for all the data so far. The
// CRC register for the data equals A·x^32 mod P, which is the register a
// table CRC from state 0 computes over the 16 bytes of A; the caller's state
// enters by XORing it into the first four bytes.
//
// Folding. Appending the next block B gives A·x^128 + B, and byte i of A
// contributes a_i·x^(248-8i) to it. vmull.p8 multiplies eight byte pairs into
// eight 16-bit lanes; lane l of the product register, holding u·v, stands for
// x^(113-16l)·u(x)·v(x) in the same reading. So if byte i of A is multiplied
// in four lanes l of a set L by the bytes g_l of a constant with
//     sum over l in L of g_l(x)·x^(16(7-l))  ≡  x^(247-8i)    (mod P)
// those four lanes together stand for a_i·x^(248-8i) modulo P, and they lie
// within the 128-bit register: no shift is needed, and the fold is the XOR of
// eight products and B. Each product takes two bytes of A, byte 2m in the
// lanes {0,1,4,5} and byte 2m+1 in the lanes {2,3,6,7}, spread there by one
// table lookup (vtbl). These two sets are chosen because the 32 terms
// x^(16(7-l)+d), d < 8, of each are independent modulo P, so every remainder
// has exactly one such constant (sets like {0,1,2,3} reach only 31
// dimensions). The constants are solved for at compile time.
//
// Per 16 bytes this is one load, eight lookups, eight multiplies and eight
// XORs. Short runs, and the bytes after the last whole block, go to the table
// path, which also reduces the accumulator at the end.
#include <arm_neon.h>

#include "crc32_impl.h"
#include "crc32_poly.h"

namespace varkel_support {
namespace {

constexpr unsigned kLanesOfFirstByte[4] = {0, 1, 4, 5};
constexpr unsigned kLanesOfSecondByte[4] = {2, 3, 6, 7};

// The four lane bytes g_l for one byte of A at block position `position`,
// placed in `lanes`: solves the condition above by elimination over the 32
// terms x^(16(7-l)+d), on their remainders as x_power_mod_p gives them.
// Term t = 8·slot + d stands for bit d of g for lanes[slot]. Returns the
// bytes as vmull.p8 takes them (bit 7-d for x^d).
struct LaneBytes {
    uint8_t g[4];
};

constexpr LaneBytes solve_lane_bytes(unsigned position, const unsigned (&lanes)[4]) {
    uint32_t row[32] = {};   // remainder of each reduced row
    uint32_t mix[32] = {};   // which terms make it up
    bool used[32] = {};
    for (unsigned t = 0; t < 32; ++t) {
        row[t] = x_power_mod_p(16 * (7 - lanes[t / 8]) + t % 8);
        mix[t] = uint32_t(1) << t;
    }
    // Gauss-Jordan: for each bit of the remainder, one row that alone has it.
    for (unsigned bit = 0; bit < 32; ++bit) {
        const uint32_t mask = uint32_t(1) << bit;
        unsigned pivot = 32;
        for (unsigned t = 0; t < 32 && pivot == 32; ++t)
            if (!used[t] && (row[t] & mask) != 0) pivot = t;
        if (pivot == 32) continue;  // cannot happen for the lane sets above
        used[pivot] = true;
        for (unsigned t = 0; t < 32; ++t)
            if (t != pivot && (row[t] & mask) != 0) {
                row[t] ^= row[pivot];
                mix[t] ^= mix[pivot];
            }
    }
    uint32_t target = x_power_mod_p(247 - 8 * position);
    uint32_t terms = 0;
    for (unsigned t = 0; t < 32; ++t)
        if (used[t] && (row[t] & target) != 0) {
            // row[t] is a single remainder bit after the elimination
            target ^= row[t];
            terms ^= mix[t];
        }
    LaneBytes out{};
    for (unsigned t = 0; t < 32; ++t)
        if ((terms >> t) & 1) out.g[t / 8] |= uint8_t(0x80u >> (t % 8));
    return out;
}

// Lookup indices and multipliers of the eight products. Product m takes
// bytes 2m and 2m+1 of A, which lie in the same half of it: the lookup takes
// them from that half, so the four indices serve both halves.
struct FoldTables {
    uint8_t index[4][8];
    uint8_t multiplier[8][8];
};

constexpr FoldTables make_fold_tables() {
    FoldTables tables{};
    for (unsigned m = 0; m < 8; ++m) {
        LaneBytes first = solve_lane_bytes(2 * m, kLanesOfFirstByte);
        LaneBytes second = solve_lane_bytes(2 * m + 1, kLanesOfSecondByte);
        for (unsigned slot = 0; slot < 4; ++slot) {
            tables.index[m % 4][kLanesOfFirstByte[slot]] = uint8_t(2 * (m % 4));
            tables.multiplier[m][kLanesOfFirstByte[slot]] = first.g[slot];
            tables.index[m % 4][kLanesOfSecondByte[slot]] = uint8_t(2 * (m % 4) + 1);
            tables.multiplier[m][kLanesOfSecondByte[slot]] = second.g[slot];
        }
    }
    return tables;
}

constexpr FoldTables kFold = make_fold_tables();

// Loading the constants and reducing the accumulator (itself a table CRC-32
// of 16 bytes) cost about 150 instructions a call: counted on a Cortex-A7
// model, a 40-byte run takes 233 folded against the table's 219, 48 bytes 205
// against 230, 64 bytes 231 against 300.
constexpr size_t kMinimumFoldLength = 48;

struct Folder {
    uint8x8_t index[4];
    poly8x8_t multiplier[8];

    // Unrolled, so that the constants go straight to registers.
    Folder() {
#pragma GCC unroll 4
        for (unsigned m = 0; m < 4; ++m) index[m] = vld1_u8(kFold.index[m]);
#pragma GCC unroll 8
        for (unsigned m = 0; m < 8; ++m) multiplier[m] = vreinterpret_p8_u8(vld1_u8(kFold.multiplier[m]));
    }

    // The product of bytes 2m and 2m+1 of A, taken from `half`, with their
    // multipliers.
    uint8x16_t product(uint8x8_t half, unsigned m) const {
        poly8x8_t spread = vreinterpret_p8_u8(vtbl1_u8(half, index[m % 4]));
        return vreinterpretq_u8_p16(vmull_p8(spread, multiplier[m]));
    }

    // A·x^128 + next, within 128 bits. Adding the products one by one keeps
    // few registers live, which spares the compiler spilling in the loop.
    uint8x16_t fold(uint8x16_t accumulator, uint8x16_t next) const {
        uint8x8_t low = vget_low_u8(accumulator), high = vget_high_u8(accumulator);
        next = veorq_u8(next, product(low, 0));
        next = veorq_u8(next, product(low, 1));
        next = veorq_u8(next, product(low, 2));
        next = veorq_u8(next, product(low, 3));
        next = veorq_u8(next, product(high, 4));
        next = veorq_u8(next, product(high, 5));
        next = veorq_u8(next, product(high, 6));
        return veorq_u8(next, product(high, 7));
    }
};

}  // namespace

uint32_t crc32_neon(uint32_t state, const uint8_t *p, size_t n) {
    if (n < kMinimumFoldLength) return crc32_slice16(state, p, n);
    const Folder folder;
    uint8x16_t accumulator =
        veorq_u8(vld1q_u8(p), vreinterpretq_u8_u32(vsetq_lane_u32(state, vdupq_n_u32(0), 0)));
    p += 16;
    n -= 16;
    for (size_t pairs = n / 32; pairs != 0; --pairs, p += 32)
        accumulator = folder.fold(folder.fold(accumulator, vld1q_u8(p)), vld1q_u8(p + 16));
    if ((n & 16) != 0) {
        accumulator = folder.fold(accumulator, vld1q_u8(p));
        p += 16;
    }
    n &= 15;
    uint8_t block[16];
    vst1q_u8(block, accumulator);
    return crc32_slice16(crc32_slice16(0, block, sizeof block), p, n);
}

}  // namespace varkel_support
