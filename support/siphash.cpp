// SipHash-2-4: a keyed digest that nobody without the key can steer, so
// that sums and tables of digests stay sound on input chosen to break them.
#include <cstring>

#include "support.h"

namespace {

uint64_t rotate_left(uint64_t x, int bits) { return x << bits | x >> (64 - bits); }

// The message is read as little-endian 64-bit words on every host: one
// unaligned load, swapped where the host is big-endian.
uint64_t load64(const uint8_t *p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    return v;
}

// Up to 7 bytes as the low bytes of a little-endian word, in at most three
// loads rather than a loop of single bytes.
uint64_t load_partial(const uint8_t *p, size_t n) {
    uint64_t v = 0;
    size_t at = 0;
    if (n & 4) {
        v = uint64_t(p[0]) | uint64_t(p[1]) << 8 | uint64_t(p[2]) << 16 | uint64_t(p[3]) << 24;
        at = 4;
    }
    if (n & 2) {
        v |= (uint64_t(p[at]) | uint64_t(p[at + 1]) << 8) << (8 * at);
        at += 2;
    }
    if (n & 1) v |= uint64_t(p[at]) << (8 * at);
    return v;
}

struct State {
    uint64_t v[4];

    explicit State(const uint64_t key[2])
        : v{key[0] ^ 0x736f6d6570736575ull, key[1] ^ 0x646f72616e646f6dull, key[0] ^ 0x6c7967656e657261ull,
            key[1] ^ 0x7465646279746573ull} {}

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

    // The whole words, then the last bytes with the length in the top byte;
    // for a message given in pieces, bytes that do not fill a word wait in
    // `pending` for the next piece.
    void absorb(const SipHashPiece *pieces, size_t count) {
        uint64_t pending = 0;
        size_t pending_bytes = 0;
        uint64_t length = 0;
        for (size_t i = 0; i < count; ++i) {
            const uint8_t *p = static_cast<const uint8_t *>(pieces[i].bytes);
            size_t n = pieces[i].length;
            length += n;
            while (pending_bytes != 0 && n != 0) {
                pending |= uint64_t(*p++) << (8 * pending_bytes);
                --n;
                if (++pending_bytes == 8) {
                    compress(pending);
                    pending = 0;
                    pending_bytes = 0;
                }
            }
            for (; n >= 8; p += 8, n -= 8) compress(load64(p));
            if (n != 0) {
                pending = load_partial(p, n);
                pending_bytes = n;
            }
        }
        compress(pending | length << 56);
    }

    uint64_t finish() {
        v[2] ^= 0xff;
        for (int i = 0; i < 4; ++i) round();
        return v[0] ^ v[1] ^ v[2] ^ v[3];
    }
};

}  // namespace

uint64_t SipHash24_64(const uint64_t key[2], const void *bytes, size_t length) {
    const SipHashPiece whole = {bytes, length};
    return SipHash24_64_Pieces(key, &whole, 1);
}

uint64_t SipHash24_64_Pieces(const uint64_t key[2], const SipHashPiece *pieces, size_t count) {
    State s(key);
    s.absorb(pieces, count);
    return s.finish();
}
