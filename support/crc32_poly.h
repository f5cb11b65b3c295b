// The ZIP format's CRC-32 polynomial and its powers of x, at compile time,
// for the folding paths' constants.
#ifndef VARKEL_CRC32_POLY_H
#define VARKEL_CRC32_POLY_H

#include <stdint.h>

namespace varkel_support {
namespace {

constexpr uint32_t kReflectedPolynomial = 0xEDB88320u;  // P without x^32, reflected

// x^n mod P, 32-bit reflected (x^0 is the top bit). Multiplying by x moves
// every term one bit down; a term leaving bit 0 is x^32, which is the rest
// of P.
constexpr uint32_t x_power_mod_p(unsigned n) {
    uint32_t value = 0x80000000u;  // x^0
    for (; n != 0; --n) value = (value >> 1) ^ ((value & 1) ? kReflectedPolynomial : 0);
    return value;
}

}  // namespace
}  // namespace varkel_support

#endif
