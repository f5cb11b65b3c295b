// SipHash-2-4: a keyed digest that nobody without the key can steer, so
// that sums and tables of digests stay sound on input chosen to break them.
// The 128-bit form differs from the 64-bit one in two constants and a second
// output of four more rounds.
#include <cstring>

#include "support.h"

namespace {

uint64_t rotate_left(uint64_t x, int bits) { return x << bits | x >> (64 - bits); }

// The message is read as little-endian 64-bit words on every host.
uint64_t load64(const uint8_t *p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

struct State {
    uint64_t v[4];

    State(const uint64_t key[2], bool wide)
        : v{key[0] ^ 0x736f6d6570736575ull, key[1] ^ 0x646f72616e646f6dull, key[0] ^ 0x6c7967656e657261ull,
            key[1] ^ 0x7465646279746573ull} {
        if (wide) v[1] ^= 0xee;
    }

    void round() {
        v[0] += v[1];
        v[1] = rotate_left(v[1], 13) ^ v[0];
        v[0] = rotate_left(v[0], 32);
        v[2] += v[3];
        v[3] = rotate_left(v[3], 16) ^ v[2];
        v[0] += v[3];
        v[3] = rotate_left(v[3], 21) ^ v[0];
        v[2] += v[1];
        v[1] = rotate_left(v[1], 17) ^ v[2];
        v[2] = rotate_left(v[2], 32);
    }

    void compress(uint64_t m) {
        v[3] ^= m;
        round();
        round();
        v[0] ^= m;
    }

    // The whole words, then the last bytes with the length in the top byte.
    void absorb(const uint8_t *bytes, size_t length) {
        size_t whole = length & ~size_t(7);
        for (size_t at = 0; at < whole; at += 8) compress(load64(bytes + at));
        uint64_t last = uint64_t(length) << 56;
        for (size_t i = 0; i < (length & 7); ++i) last |= uint64_t(bytes[whole + i]) << (8 * i);
        compress(last);
    }

    uint64_t finish(uint8_t marker) {
        v[2] ^= marker;
        for (int i = 0; i < 4; ++i) round();
        return v[0] ^ v[1] ^ v[2] ^ v[3];
    }
};

}  // namespace

uint64_t SipHash24_64(const uint64_t key[2], const void *bytes, size_t length) {
    State s(key, false);
    s.absorb(static_cast<const uint8_t *>(bytes), length);
    return s.finish(0xff);
}

void SipHash24_128(const uint64_t key[2], const void *bytes, size_t length, uint64_t out[2]) {
    State s(key, true);
    s.absorb(static_cast<const uint8_t *>(bytes), length);
    out[0] = s.finish(0xee);
    s.v[1] ^= 0xdd;
    out[1] = s.finish(0x00);
}
