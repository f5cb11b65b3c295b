// CRC-32 throughput: every path of this build that the processor runs, the
// public CRC32_UpdateBytes, one table step per byte, and zlib's crc32 for
// comparison (the library itself never uses zlib).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "bench_util.h"
#include "crc32_impl.h"
#include "support.h"

namespace {

std::vector<uint8_t> &buffer(size_t length) {
    static std::vector<uint8_t> bytes;
    if (bytes.size() < length) {
        bytes.resize(length);
        vbench::fill_random(bytes.data(), bytes.size(), 1);
    }
    return bytes;
}

template <typename Update>
void run(benchmark::State &state, Update update) {
    const size_t length = size_t(state.range(0));
    const uint8_t *bytes = buffer(length).data();
    uint32_t crc = 0xFFFFFFFFu;
    for (auto _ : state) {
        crc = update(crc, bytes, length);
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(length));
}

uint32_t table_steps(uint32_t crc, const uint8_t *bytes, size_t length) {
    for (size_t i = 0; i < length; ++i) CRC32_UpdateByte(&crc, bytes[i]);
    return crc;
}

uint32_t update_bytes(uint32_t crc, const uint8_t *bytes, size_t length) {
    CRC32_UpdateBytes(&crc, bytes, length);
    return crc;
}

uint32_t zlib_crc32(uint32_t crc, const uint8_t *bytes, size_t length) {
    return uint32_t(crc32_z(crc, bytes, length));
}

void add(const std::string &name, varkel_support::Crc32Function update, const std::vector<uint64_t> &lengths) {
    auto *b = benchmark::RegisterBenchmark(("crc32/" + name).c_str(),
                                           [update](benchmark::State &state) { run(state, update); });
    for (uint64_t length : lengths) b->Arg(int64_t(length));
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<uint64_t> lengths = vbench::sizes(
        "VARKEL_BENCH_CRC_BYTES", vbench::tiny() ? std::vector<uint64_t>{64, 4096}
                                                 : std::vector<uint64_t>{64, 1024, 16384, 1 << 20});
    add("CRC32_UpdateByte_per_byte", table_steps, lengths);
    size_t count = 0;
    const varkel_support::Crc32Path *paths = varkel_support::crc32_paths(&count);
    for (size_t i = 0; i < count; ++i)
        if (paths[i].usable) add(paths[i].name, paths[i].update, lengths);
    add("CRC32_UpdateBytes", update_bytes, lengths);
    add("zlib", zlib_crc32, lengths);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
