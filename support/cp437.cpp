// UTF-8 to CP437, in place, and back. ASCII stays as it is; the 128 upper
// CP437 characters are found by binary search over their code points.
// Malformed UTF-8 is replaced one maximal ill-formed subpart at a time (the
// usual decoder practice), so the output is never longer than the input.
#include "support.h"

#include <climits>
#include <cstddef>

namespace {

// Unicode code point of each CP437 byte from 0x80 to 0xFF.
constexpr uint16_t kUpperHalf[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 0x80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 0x90
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // 0xA0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // 0xB0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // 0xC0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // 0xD0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // 0xE0
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // 0xF0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

struct ReverseEntry {
    uint16_t code_point;
    uint8_t byte;
};

struct ReverseTable {
    ReverseEntry entries[128];
};

// The upper half sorted by code point, built at compile time.
constexpr ReverseTable make_reverse() {
    ReverseTable table{};
    for (int i = 0; i < 128; ++i) table.entries[i] = {kUpperHalf[i], uint8_t(0x80 + i)};
    for (int i = 1; i < 128; ++i)
        for (int j = i; j > 0 && table.entries[j - 1].code_point > table.entries[j].code_point; --j) {
            ReverseEntry t = table.entries[j];
            table.entries[j] = table.entries[j - 1];
            table.entries[j - 1] = t;
        }
    return table;
}

constexpr ReverseTable kReverse = make_reverse();

// CP437 byte for a code point above ASCII, or 0 when CP437 lacks it.
uint8_t lookup(uint32_t code_point) {
    size_t low = 0, high = 128;
    while (low < high) {
        size_t mid = (low + high) / 2;
        uint32_t here = kReverse.entries[mid].code_point;
        if (here == code_point) return kReverse.entries[mid].byte;
        if (here < code_point) low = mid + 1;
        else high = mid;
    }
    return 0;
}

bool in_range(uint8_t byte, uint8_t low, uint8_t high) { return byte >= low && byte <= high; }

// Decodes one sequence at p. Returns the bytes it spans; *code_point is the
// character, or UINT32_MAX for a malformed subpart (spanning at least 1 byte).
size_t decode(const uint8_t *p, uint32_t *code_point) {
    uint8_t lead = p[0];
    size_t length;
    uint8_t second_low = 0x80, second_high = 0xBF;
    if (lead < 0x80) {
        *code_point = lead;
        return 1;
    } else if (in_range(lead, 0xC2, 0xDF)) {
        length = 2;
    } else if (in_range(lead, 0xE0, 0xEF)) {
        length = 3;
        if (lead == 0xE0) second_low = 0xA0;
        if (lead == 0xED) second_high = 0x9F;  // no surrogates
    } else if (in_range(lead, 0xF0, 0xF4)) {
        length = 4;
        if (lead == 0xF0) second_low = 0x90;
        if (lead == 0xF4) second_high = 0x8F;
    } else {
        *code_point = UINT32_MAX;
        return 1;
    }
    uint32_t value = lead & (0x7F >> length);
    for (size_t i = 1; i < length; ++i) {
        uint8_t low = i == 1 ? second_low : 0x80;
        uint8_t high = i == 1 ? second_high : 0xBF;
        if (!in_range(p[i], low, high)) {  // also stops at the NUL
            *code_point = UINT32_MAX;
            return i;
        }
        value = value << 6 | (p[i] & 0x3F);
    }
    *code_point = value;
    return length;
}

}  // namespace

extern "C" int ConvertStringFromUTF8ToCP437_With_Fallback(char *string, char fallback) {
    const uint8_t *in = reinterpret_cast<const uint8_t *>(string);
    uint8_t *out = reinterpret_cast<uint8_t *>(string);
    int lacking = 0;
    bool malformed = false;
    while (*in != 0) {
        uint32_t code_point;
        in += decode(in, &code_point);
        if (code_point == UINT32_MAX) malformed = true;
        uint8_t byte = code_point < 0x80 ? uint8_t(code_point) : lookup(code_point);
        if (byte == 0 && lacking < INT_MAX) ++lacking;
        *out++ = byte != 0 ? byte : uint8_t(fallback);
    }
    *out = 0;
    return malformed ? -1 : lacking;
}

extern "C" int IsValidUTF8String(const char *string) {
    const uint8_t *in = reinterpret_cast<const uint8_t *>(string);
    while (*in != 0) {
        if (*in < 0x80) {  // most names are ASCII throughout
            ++in;
            continue;
        }
        uint32_t code_point;
        in += decode(in, &code_point);
        if (code_point == UINT32_MAX) return 0;
    }
    return 1;
}

// Every upper-half code point is below U+10000: three UTF-8 bytes at most.
extern "C" size_t ConvertStringFromCP437ToUTF8(const char *string, char *out) {
    const uint8_t *in = reinterpret_cast<const uint8_t *>(string);
    uint8_t *p = reinterpret_cast<uint8_t *>(out);
    for (; *in != 0; ++in) {
        uint32_t c = *in < 0x80 ? *in : kUpperHalf[*in - 0x80];
        if (c < 0x80) {
            *p++ = uint8_t(c);
        } else if (c < 0x800) {
            *p++ = uint8_t(0xC0 | c >> 6);
            *p++ = uint8_t(0x80 | (c & 0x3F));
        } else {
            *p++ = uint8_t(0xE0 | c >> 12);
            *p++ = uint8_t(0x80 | (c >> 6 & 0x3F));
            *p++ = uint8_t(0x80 | (c & 0x3F));
        }
    }
    *p = 0;
    return size_t(p - reinterpret_cast<uint8_t *>(out));
}
