// The reader's work per data byte, for counting instructions under an
// emulator (bench/count-instructions.sh): one stored entry of SIZE bytes fed
// in 64 KiB chunks to a reader whose callbacks do nothing but count, one
// byte per call, in runs or names only. Nothing else in the program grows
// with SIZE, so the difference between two sizes is the reader's own cost.
//   reader_instructions SIZE bytes|runs|names
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "varkel.h"
#include "zip_format.h"

namespace {

using namespace varkel::zipfmt;

constexpr size_t kChunk = 64 * 1024;

class CountingReader : public varkel::VarkelUnzip {
public:
    uint64_t bytes = 0;
    int32_t status = 1;
    int32_t file_begin(const char *, uint64_t) override { return 0; }
    int32_t file_data(const uint8_t *, uint32_t length) override {
        bytes += length;
        return 0;
    }
    int32_t file_end(int32_t s) override {
        status = s;
        return 0;
    }
};

// A local header for a stored entry of `size` bytes; its CRC-32 is left 0,
// so that building the input costs nothing per byte (the entry then ends
// with a CRC-32 mismatch, after all the work).
std::vector<uint8_t> local_header(uint32_t size) {
    std::vector<uint8_t> out(kSignatureLength + local::kLength + 1);
    put32(out.data(), kLocalFileHeaderSig);
    FieldWriter(out.data() + kSignatureLength)
        .u16(10).u16(0).u16(kMethodStored).u16(0).u16(kDosDateEpoch).u32(0).u32(size).u32(size).u16(1).u16(0);
    out.back() = 'x';
    return out;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: reader_instructions SIZE bytes|runs|names\n");
        return 2;
    }
    uint32_t size = uint32_t(std::strtoul(argv[1], nullptr, 0));
    CountingReader reader;
    reader.set_deliver_runs(std::strcmp(argv[2], "runs") == 0);
    reader.set_names_only(std::strcmp(argv[2], "names") == 0);
    std::vector<uint8_t> header = local_header(size);
    static uint8_t chunk[kChunk];
    for (size_t i = 0; i < kChunk; ++i) chunk[i] = uint8_t(i * 7);
    reader.data(header.data(), uint32_t(header.size()));
    for (uint32_t left = size; left != 0;) {
        uint32_t n = left < kChunk ? left : uint32_t(kChunk);
        reader.data(chunk, n);
        left -= n;
    }
    bool names = std::strcmp(argv[2], "names") == 0;
    int32_t expected = names ? ZIP_OK : ZIP_ERR_CRC;
    if (reader.status != expected || reader.bytes != (names ? 0 : size)) {
        std::fprintf(stderr, "reader_instructions: unexpected result %d, %llu bytes\n", int(reader.status),
                     static_cast<unsigned long long>(reader.bytes));
        return 1;
    }
    return 0;
}
