// Counter mode as AES entries count it, for the crypto backends: the counter
// block is a 128-bit little-endian integer, 1 for the first block, where the
// libraries' own counter modes count big-endian. The counter blocks of a run
// of the key stream are encrypted in one call, which the hardware paths
// pipeline, and the run is XORed in.
#ifndef VARKEL_SUPPORT_CRYPTO_CTR_H
#define VARKEL_SUPPORT_CRYPTO_CTR_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace varkel_support {

constexpr size_t kCtrBlock = 16;
// Key stream made at a time: 256 blocks, enough for the hardware to run at
// full width, small enough that a short entry makes little it does not use.
constexpr size_t kCtrStreamBlocks = 256;

// Part of the backend's context, which lives in allocated memory: begin it
// with ctr_begin().
struct CtrStream {
    uint64_t next_counter;  // of the next block to make; 2^64 blocks are never reached
    size_t made;            // key stream bytes in `stream`
    size_t used;            // of them, already XORed in
    uint8_t stream[kCtrStreamBlocks * kCtrBlock];
};

inline void ctr_begin(CtrStream &s) {
    s.next_counter = 1;
    s.made = 0;
    s.used = 0;
}

// The counter block of `counter`: its low 8 bytes little-endian, the high
// 8 bytes zero.
inline void put_counter_block(uint8_t *block, uint64_t counter) {
#if __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
    counter = __builtin_bswap64(counter);
#endif
    const uint64_t high = 0;
    std::memcpy(block, &counter, 8);
    std::memcpy(block + 8, &high, 8);
}

inline void xor_into(uint8_t *bytes, const uint8_t *stream, size_t length) {
    size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        uint64_t a, b;
        std::memcpy(&a, bytes + i, 8);
        std::memcpy(&b, stream + i, 8);
        a ^= b;
        std::memcpy(bytes + i, &a, 8);
    }
    for (; i < length; ++i) bytes[i] ^= stream[i];
}

// XORs the next `length` bytes of the key stream into `bytes`.
// encrypt(blocks, length) encrypts whole blocks in place with the entry's
// key, and gives false when the backend fails, which this then gives.
template <class Encrypt>
bool ctr_xor(CtrStream &s, uint8_t *bytes, size_t length, Encrypt encrypt) {
    while (length != 0) {
        if (s.used == s.made) {
            size_t blocks = (length + kCtrBlock - 1) / kCtrBlock;
            if (blocks > kCtrStreamBlocks) blocks = kCtrStreamBlocks;
            for (size_t i = 0; i < blocks; ++i) put_counter_block(s.stream + i * kCtrBlock, s.next_counter++);
            if (!encrypt(s.stream, blocks * kCtrBlock)) return false;
            s.made = blocks * kCtrBlock;
            s.used = 0;
        }
        size_t take = s.made - s.used < length ? s.made - s.used : length;
        xor_into(bytes, s.stream + s.used, take);
        s.used += take;
        bytes += take;
        length -= take;
    }
    return true;
}

}  // namespace varkel_support

#endif
