// The platform layer: CRC-32, CP437 conversion, string helpers, allocator
// hooks and random bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "alloc_hooks.h"
#include "crc32_impl.h"
#include "support.h"
#include "test_util.h"

using vtest::Bytes;

namespace {

uint32_t crc_of(const std::string &s) { return vtest::crc32_of(s.data(), s.size()); }

TEST(Crc32, KnownAnswers) {
    EXPECT_EQ(crc_of(""), 0u);
    EXPECT_EQ(crc_of("123456789"), 0xCBF43926u);  // the catalogue's check value
    EXPECT_EQ(crc_of("The quick brown fox jumps over the lazy dog"), 0x414FA339u);
    EXPECT_EQ(vtest::crc32_of(Bytes(32, 0)), 0x190A55ADu);
    EXPECT_EQ(vtest::crc32_of(Bytes(32, 0xFF)), 0xFF6CAB0Bu);
}

TEST(Crc32, UpdateByteIsOneBareTableStep) {
    // From state 0 a step on byte b gives table entry b; the first entries
    // of the ZIP table are well known.
    const uint32_t expected[] = {0x00000000, 0x77073096, 0xEE0E612C, 0x990951BA};
    for (uint8_t b = 0; b < 4; ++b) {
        uint32_t state = 0;
        CRC32_UpdateByte(&state, b);
        EXPECT_EQ(state, expected[b]);
    }
    uint32_t state = 0x12345678;
    CRC32_UpdateByte(&state, 0xAB);
    EXPECT_EQ(state, varkel_support::crc32_table_step(0x12345678, 0xAB));
}

// Every implementation agrees with the byte-at-a-time one on every length and
// alignment, from any starting state.
TEST(Crc32, AllPathsAgree) {
    Bytes data = vtest::pattern(4096 + 64, 7);
    for (size_t offset = 0; offset < 16; ++offset)
        for (size_t length : {0, 1, 2, 3, 7, 8, 15, 16, 17, 31, 32, 63, 64, 65, 100, 255, 256, 1000, 4096}) {
            uint32_t start = 0xFFFFFFFFu ^ uint32_t(length * 31 + offset);
            uint32_t want = varkel_support::crc32_bytewise(start, data.data() + offset, length);
            EXPECT_EQ(varkel_support::crc32_slice16(start, data.data() + offset, length), want)
                << "slice16 offset " << offset << " length " << length;
            EXPECT_EQ(varkel_support::crc32_best(start, data.data() + offset, length), want)
                << "best offset " << offset << " length " << length;
        }
}

TEST(Crc32, UpdateBytesInPiecesEqualsWhole) {
    Bytes data = vtest::pattern(100000, 3);
    uint32_t whole, pieces;
    CRC32_Init(&whole);
    CRC32_UpdateBytes(&whole, data.data(), data.size());
    CRC32_Init(&pieces);
    for (size_t at = 0, step = 1; at < data.size(); at += step, step = step * 3 % 1000 + 1)
        CRC32_UpdateBytes(&pieces, data.data() + at, std::min(step, data.size() - at));
    EXPECT_EQ(whole, pieces);
}

std::string convert(std::string s) {
    std::vector<char> buf(s.begin(), s.end());
    buf.push_back(0);
    ConvertStringFromUTF8ToCP437_With_Fallback(buf.data(), '_');
    return std::string(buf.data());
}

std::string utf8_of(uint32_t cp) {
    std::string s;
    if (cp < 0x80) {
        s += char(cp);
    } else if (cp < 0x800) {
        s += char(0xC0 | cp >> 6);
        s += char(0x80 | (cp & 0x3F));
    } else {
        s += char(0xE0 | cp >> 12);
        s += char(0x80 | (cp >> 6 & 0x3F));
        s += char(0x80 | (cp & 0x3F));
    }
    return s;
}

// Each code point of the Basic Multilingual Plane against a table made by a
// standard codec.
TEST(Cp437, EveryBmpCodePointMatchesTheReferenceTable) {
    Bytes table = vtest::read_file(VARKEL_TEST_DATA_DIR "/cp437_bmp.bin");
    ASSERT_EQ(table.size(), 0x10000u);
    for (uint32_t cp = 1; cp < 0x10000; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;  // not encodable; see the malformed cases
        std::string got = convert(utf8_of(cp));
        ASSERT_EQ(got.size(), 1u) << "U+" << std::hex << cp;
        ASSERT_EQ(uint8_t(got[0]), table[cp]) << "U+" << std::hex << cp;
    }
}

Bytes from_hex(const std::string &hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

TEST(Cp437, MalformedInputGivesOneFallbackPerIllFormedSubpart) {
    std::ifstream cases(VARKEL_TEST_DATA_DIR "/utf8_malformed.txt");
    std::string line;
    int count = 0;
    while (std::getline(cases, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string in_hex, out_hex;
        fields >> in_hex >> out_hex;
        Bytes in = from_hex(in_hex), want = from_hex(out_hex);
        std::string got = convert(std::string(in.begin(), in.end()));
        EXPECT_EQ(Bytes(got.begin(), got.end()), want) << "input " << in_hex;
        ++count;
    }
    EXPECT_GT(count, 10);
}

TEST(Cp437, AsciiUnchangedAndOtherFallbacks) {
    std::string ascii;
    for (int c = 1; c < 0x80; ++c) ascii += char(c);
    EXPECT_EQ(convert(ascii), ascii);
    EXPECT_EQ(convert("\xF0\x9F\x98\x80 x"), "_ x");  // outside the BMP
    std::vector<char> buf = {'\xC3', '\xA9', 0};
    ConvertStringFromUTF8ToCP437_With_Fallback(buf.data(), '?');
    EXPECT_EQ(uint8_t(buf[0]), 0x82);
    buf = {'\xE6', '\x97', '\xA5', 0};
    ConvertStringFromUTF8ToCP437_With_Fallback(buf.data(), '?');
    EXPECT_STREQ(buf.data(), "?");
}

std::string from_cp437(const std::string &s) {
    std::vector<char> out(s.size() * CP437_UTF8_MAX_GROWTH + 1, '\x7f');
    size_t length = ConvertStringFromCP437ToUTF8(s.c_str(), out.data());
    EXPECT_EQ(out[length], 0);
    return std::string(out.data(), length);
}

// The forward direction is held to a reference table above, and maps
// distinct code points to distinct bytes: a byte that comes back as itself
// was given its one character.
TEST(Cp437, EveryByteDecodesToTheCharacterThatEncodesIt) {
    for (int b = 1; b < 0x100; ++b) {
        std::string utf8 = from_cp437(std::string(1, char(b)));
        EXPECT_TRUE(IsValidUTF8String(utf8.c_str())) << std::hex << b;
        EXPECT_EQ(convert(utf8), std::string(1, char(b))) << std::hex << b;
    }
    EXPECT_EQ(from_cp437("caf\x82 \xe1\xff!"), "caf\xc3\xa9 \xc3\x9f\xc2\xa0!");  // é, ß, no-break space
    EXPECT_EQ(from_cp437("\xdb\xdb"), "\xe2\x96\x88\xe2\x96\x88");  // full blocks: 3 bytes each
    EXPECT_EQ(from_cp437(""), "");
}

TEST(Cp437, Utf8Validity) {
    const char *valid[] = {"", "plain", "caf\xc3\xa9", "\xe6\x97\xa5", "\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbf"};
    const char *invalid[] = {"\x80", "caf\x82", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80",
                             "\xc3", "\xc3\x41", "\xff"};
    for (const char *s : valid) EXPECT_TRUE(IsValidUTF8String(s)) << s;
    for (const char *s : invalid) EXPECT_FALSE(IsValidUTF8String(s)) << s;
}

TEST(Strings, AsprintfAndEndsWith) {
    char *s = nullptr;
    cstr_asprintf(&s, "%s%s", "a/", "b");
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "a/b");
    VK_FREE(s);
    s = nullptr;
    varkel_support::alloc_fail_at(1);
    cstr_asprintf(&s, "%s/", "x");
    EXPECT_EQ(s, nullptr);

    EXPECT_TRUE(cstr_ends_with("d/", "/"));
    EXPECT_FALSE(cstr_ends_with("d", "/"));
    EXPECT_FALSE(cstr_ends_with("", "/"));
    EXPECT_TRUE(cstr_ends_with("", ""));
}

TEST(Allocator, CountsFailsAndObserves) {
    void *a = VK_MALLOC(10);
    void *b = VK_CALLOC(3, 4);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(varkel_support::alloc_live_blocks(), 2);
    EXPECT_EQ(varkel_support::alloc_live_bytes(), 22u);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(static_cast<uint8_t *>(b)[i], 0);

    struct Seen {
        size_t size = 0;
        uint8_t first = 0;
    } seen;
    std::memset(a, 0x5A, 10);
    varkel_support::alloc_set_free_observer(
        [](const void *block, size_t size, void *ctx) {
            auto *s = static_cast<Seen *>(ctx);
            s->size = size;
            s->first = *static_cast<const uint8_t *>(block);
        },
        &seen);
    VK_FREE(a);
    EXPECT_EQ(seen.size, 10u);
    EXPECT_EQ(seen.first, 0x5A);
    VK_FREE(b);
    VK_FREE(nullptr);
    EXPECT_EQ(varkel_support::alloc_live_blocks(), 0);

    // Only the second allocation fails; then, sticky, the second and all after.
    varkel_support::alloc_fail_at(2);
    void *first = VK_MALLOC(1), *second = VK_MALLOC(1), *third = VK_MALLOC(1);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(third, nullptr);
    EXPECT_TRUE(varkel_support::alloc_failure_hit());
    VK_FREE(first);
    VK_FREE(third);
    varkel_support::alloc_fail_at(2, true);
    first = VK_MALLOC(1);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(VK_MALLOC(1), nullptr);
    EXPECT_EQ(VK_STRDUP("x"), nullptr);
    VK_FREE(first);
    EXPECT_EQ(drell_dcalloc(SIZE_MAX / 2, 4, __FILE__, __LINE__), nullptr);
}

TEST(Allocator, CountersAreSafeAcrossThreads) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 10000; ++i) VK_FREE(VK_MALLOC(size_t(i % 64)));
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(varkel_support::alloc_live_blocks(), 0);
    EXPECT_EQ(varkel_support::alloc_live_bytes(), 0u);
    EXPECT_EQ(varkel_support::alloc_attempts(), 40000u);
}

TEST(Random, BytesVary) {
    std::set<uint32_t> seen;
    for (int i = 0; i < 2000; ++i) seen.insert(tavix_random() & 0xFF);
    EXPECT_GT(seen.size(), 200u);  // 2000 draws from 256 values miss almost none
}

// The reference vectors of SipHash-2-4: key 00 01 .. 0f, message 00 01 .. n-1,
// at lengths that end inside and beyond a word.
TEST(SipHash, ReferenceVectors) {
    const uint64_t key[2] = {0x0706050403020100ull, 0x0F0E0D0C0B0A0908ull};
    uint8_t message[64];
    for (uint8_t i = 0; i < sizeof message; ++i) message[i] = i;
    EXPECT_EQ(SipHash24_64(key, message, 0), 0x726fdb47dd0e0e31ull);
    EXPECT_EQ(SipHash24_64(key, message, 15), 0xa129ca6149be45e5ull);
    // The same messages in pieces: cuts inside a word, at a word's end,
    // empty pieces, and a piece that fills a pending word and runs on.
    for (size_t length : {0, 1, 15, 63}) {
        const uint64_t whole = SipHash24_64(key, message, length);
        const size_t cuts[][3] = {{0, 0, 0}, {1, 1, 1}, {3, 8, 8}, {7, 7, 9}, {8, 16, 16}, {5, 5, 20}};
        for (const auto &cut : cuts) {
            size_t a = std::min(cut[0], length), b = std::min(cut[1], length), c = std::min(cut[2], length);
            const SipHashPiece pieces[] = {
                {message, a}, {message + a, b - a}, {message + b, c - b}, {message + c, length - c}};
            EXPECT_EQ(SipHash24_64_Pieces(key, pieces, 4), whole)
                << "length " << length << " cut at " << a << ", " << b << ", " << c;
        }
    }
}

}  // namespace
