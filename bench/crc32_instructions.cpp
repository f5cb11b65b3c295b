// The CRC-32's work per byte, for counting instructions under an emulator
// (bench/count-instructions.sh): CRC32_UpdateBytes over SIZE bytes, 64 KiB
// per call, as the reader and the writer call it. Nothing else in the
// program grows with SIZE.
//   crc32_instructions SIZE
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "support.h"

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: crc32_instructions SIZE\n");
        return 2;
    }
    static uint8_t chunk[64 * 1024];
    for (size_t i = 0; i < sizeof chunk; ++i) chunk[i] = uint8_t(i * 7);
    uint32_t state;
    CRC32_Init(&state);
    for (unsigned long left = std::strtoul(argv[1], nullptr, 0); left != 0;) {
        size_t n = left < sizeof chunk ? left : sizeof chunk;
        CRC32_UpdateBytes(&state, chunk, n);
        left -= n;
    }
    CRC32_Final(&state);
    std::printf("%08x\n", unsigned(state));
    return 0;
}
