// CRC-32 of the ZIP format (reflected polynomial 0xEDB88320). Whole runs of
// bytes go through slicing by 16: sixteen table lookups per 16 bytes, with
// the tables built at compile time.
#include "crc32_impl.h"
#include "support.h"

#include <cstring>

namespace varkel_support {
namespace {

constexpr uint32_t kPolynomial = 0xEDB88320u;

struct SliceTables {
    uint32_t t[16][256];
};

constexpr SliceTables make_tables() {
    SliceTables tables{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? (c >> 1) ^ kPolynomial : c >> 1;
        tables.t[0][i] = c;
    }
    for (int k = 1; k < 16; ++k)
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t prev = tables.t[k - 1][i];
            tables.t[k][i] = (prev >> 8) ^ tables.t[0][prev & 0xFF];
        }
    return tables;
}

constexpr SliceTables kTables = make_tables();

inline uint32_t load_le32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

uint32_t crc32_table_step(uint32_t state, uint8_t byte) {
    return kTables.t[0][(state ^ byte) & 0xFF] ^ (state >> 8);
}

uint32_t crc32_bytewise(uint32_t state, const uint8_t *p, size_t n) {
    while (n-- != 0) state = kTables.t[0][(state ^ *p++) & 0xFF] ^ (state >> 8);
    return state;
}

uint32_t crc32_slice16(uint32_t state, const uint8_t *p, size_t n) {
    const auto &t = kTables.t;
    while (n >= 16) {
        uint32_t a = load_le32(p) ^ state;
        uint32_t b = load_le32(p + 4);
        uint32_t c = load_le32(p + 8);
        uint32_t d = load_le32(p + 12);
        state = t[15][a & 0xFF] ^ t[14][(a >> 8) & 0xFF] ^ t[13][(a >> 16) & 0xFF] ^ t[12][a >> 24] ^
                t[11][b & 0xFF] ^ t[10][(b >> 8) & 0xFF] ^ t[9][(b >> 16) & 0xFF] ^ t[8][b >> 24] ^
                t[7][c & 0xFF] ^ t[6][(c >> 8) & 0xFF] ^ t[5][(c >> 16) & 0xFF] ^ t[4][c >> 24] ^
                t[3][d & 0xFF] ^ t[2][(d >> 8) & 0xFF] ^ t[1][(d >> 16) & 0xFF] ^ t[0][d >> 24];
        p += 16;
        n -= 16;
    }
    // What is left, up to 15 bytes (all of a tiny entry's tail), by 8 and 4
    // bytes at a time rather than by as many dependent single steps.
    if (n >= 8) {
        uint32_t a = load_le32(p) ^ state;
        uint32_t b = load_le32(p + 4);
        state = t[7][a & 0xFF] ^ t[6][(a >> 8) & 0xFF] ^ t[5][(a >> 16) & 0xFF] ^ t[4][a >> 24] ^
                t[3][b & 0xFF] ^ t[2][(b >> 8) & 0xFF] ^ t[1][(b >> 16) & 0xFF] ^ t[0][b >> 24];
        p += 8;
        n -= 8;
    }
    if (n >= 4) {
        uint32_t a = load_le32(p) ^ state;
        state = t[3][a & 0xFF] ^ t[2][(a >> 8) & 0xFF] ^ t[1][(a >> 16) & 0xFF] ^ t[0][a >> 24];
        p += 4;
        n -= 4;
    }
    return crc32_bytewise(state, p, n);
}

}  // namespace varkel_support

extern "C" {

void CRC32_Init(uint32_t *state) { *state = 0xFFFFFFFFu; }

void CRC32_UpdateByte(uint32_t *state, uint8_t byte) {
    *state = varkel_support::crc32_table_step(*state, byte);
}

void CRC32_UpdateBytes(uint32_t *state, const void *bytes, size_t count) {
    *state = varkel_support::crc32_best(*state, static_cast<const uint8_t *>(bytes), count);
}

void CRC32_Final(uint32_t *state) { *state = ~*state; }

}  // extern "C"
