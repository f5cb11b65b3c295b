// The streaming reader's cost per data byte: one stored entry (256 MiB unless
// VARKEL_BENCH_ENTRY_BYTES says otherwise), plain and encrypted, fed in 64 KiB
// chunks to a reader whose file_data only sums the bytes. Beside each way of
// delivery, its floor: the work its contract asks for and nothing else.
//  - one byte per call: one virtual call with a pointer and length 1 per byte
//    to the same callback, plus the CRC-32 of the same bytes (and, encrypted,
//    the cipher's step per byte);
//  - runs: one copy of each chunk and its CRC-32, and one call per chunk to
//    the same callback; encrypted, the cipher's own loop over the bytes;
//  - names only: one copy of each chunk.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_util.h"
#include "floor_deliver.h"
#include "support.h"
#include "varkel.h"

namespace {

constexpr size_t kChunk = 64 * 1024;
constexpr char kPassword[] = "bench password";

uint64_t entry_bytes() {
    return vbench::sizes("VARKEL_BENCH_ENTRY_BYTES", {vbench::tiny() ? uint64_t(1) << 20 : uint64_t(256) << 20})[0];
}

// An archive of one entry, written by the library itself from a temporary
// file, and where that entry's data starts in it.
struct Archive {
    std::vector<uint8_t> bytes;
    size_t data_offset = 0;
    uint64_t byte_sum = 0;  // of the plain data
    bool ok = false;
};

bool write_source(const std::string &path, uint64_t size, uint64_t *sum) {
    FILE *fp = std::fopen(path.c_str(), "wb");
    if (fp == nullptr) return false;
    std::vector<uint8_t> block(kChunk);
    bool ok = true;
    *sum = 0;
    for (uint64_t at = 0; ok && at < size; at += block.size()) {
        size_t n = size - at < block.size() ? size_t(size - at) : block.size();
        vbench::fill_random(block.data(), n, uint32_t(at / kChunk) + 1);
        for (size_t i = 0; i < n; ++i) *sum += block[i];
        ok = std::fwrite(block.data(), 1, n, fp) == n;
    }
    return std::fclose(fp) == 0 && ok;
}

bool archive_file(const std::string &path, bool encrypted, Archive *out) {
    char *memory = nullptr;
    size_t length = 0;
    FILE *fp = open_memstream(&memory, &length);
    if (fp == nullptr) return false;
    bool ok;
    {
        varkel::VarkelZip zip(fp);
        ok = (!encrypted || zip.set_password(kPassword) == ZIP_OK) && zip.add_file(path.c_str(), "entry.bin") == ZIP_OK &&
             zip.close() == ZIP_OK;
    }
    ok = std::fclose(fp) == 0 && ok;
    out->bytes.assign(memory, memory + length);
    std::free(memory);
    if (!ok || out->bytes.size() < 30) return false;
    const uint8_t *h = out->bytes.data();
    out->data_offset = 30 + size_t(h[26] | h[27] << 8) + size_t(h[28] | h[29] << 8) + (encrypted ? 12 : 0);
    return true;
}

const Archive &archive(bool encrypted) {
    static Archive archives[2];
    Archive &a = archives[encrypted];
    if (a.bytes.empty()) {
        const char *tmp = std::getenv("TMPDIR");
        std::string path = std::string(tmp != nullptr ? tmp : "/tmp") + "/varkel-bench-XXXXXX";
        int fd = mkstemp(&path[0]);
        if (fd < 0) return a;
        close(fd);
        a.ok = write_source(path, entry_bytes(), &a.byte_sum) && archive_file(path, encrypted, &a);
        unlink(path.c_str());
    }
    return a;
}

class SumReader : public varkel::VarkelUnzip {
public:
    uint64_t sum = 0;
    int32_t status = ZIP_ERR_FAILED;
    int32_t file_begin(const char *, uint64_t) override { return 0; }
    int32_t file_data(const uint8_t *bytes, uint32_t length) override {
        for (uint32_t i = 0; i < length; ++i) sum += bytes[i];
        return 0;
    }
    int32_t file_end(int32_t s) override {
        status = s;
        return 0;
    }
};

// Reports the time per data byte besides the byte rate.
void report(benchmark::State &state, uint64_t bytes) {
    state.SetBytesProcessed(int64_t(state.iterations() * bytes));
    state.counters["per_byte"] = benchmark::Counter(
        double(bytes), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

enum class Mode { Bytes, Runs, NamesOnly };

void read_in(benchmark::State &state, bool encrypted, Mode mode) {
    const Archive &a = archive(encrypted);
    if (!a.ok) return state.SkipWithError("could not build the archive");
    for (auto _ : state) {
        SumReader r;
        r.set_deliver_runs(mode == Mode::Runs);
        r.set_names_only(mode == Mode::NamesOnly);
        if (encrypted) r.set_password(kPassword);
        int32_t rc = ZIP_OK;
        for (size_t at = 0; rc == ZIP_OK && at < a.bytes.size(); at += kChunk) {
            size_t n = a.bytes.size() - at < kChunk ? a.bytes.size() - at : kChunk;
            rc = r.data(a.bytes.data() + at, uint32_t(n));
        }
        if (rc == ZIP_OK) rc = r.close();
        uint64_t sum = mode == Mode::NamesOnly ? 0 : a.byte_sum;
        if (rc != ZIP_OK || r.status != ZIP_OK || r.sum != sum) return state.SkipWithError("reader failed");
    }
    report(state, entry_bytes());
}

void reader(benchmark::State &state, bool encrypted) { read_in(state, encrypted, Mode::Bytes); }
void reader_runs(benchmark::State &state, bool encrypted) { read_in(state, encrypted, Mode::Runs); }
void reader_names_only(benchmark::State &state, bool encrypted) { read_in(state, encrypted, Mode::NamesOnly); }

// The library's own cipher step, for the encrypted floor.
class Cipher : public varkel::Varkel {
public:
    explicit Cipher(const uint8_t *header) {
        set_password(kPassword);
        init_keys();
        for (int i = 0; i < 12; ++i) decrypt(header[i]);
    }
    uint8_t decrypt(uint8_t c) {
        uint8_t plain = c ^ decrypt_byte();
        update_keys(plain);
        return plain;
    }
};

void floor_loop(benchmark::State &state, bool encrypted) {
    const Archive &a = archive(encrypted);
    if (!a.ok) return state.SkipWithError("could not build the archive");
    const uint64_t size = entry_bytes();
    std::vector<uint8_t> plain(kChunk);
    for (auto _ : state) {
        SumReader sink;
        Cipher cipher(a.bytes.data() + a.data_offset - 12);
        uint32_t crc;
        CRC32_Init(&crc);
        for (uint64_t at = 0; at < size; at += kChunk) {
            size_t n = size - at < kChunk ? size_t(size - at) : kChunk;
            const uint8_t *bytes = a.bytes.data() + a.data_offset + at;
            if (encrypted) {
                for (size_t i = 0; i < n; ++i) plain[i] = cipher.decrypt(bytes[i]);
                bytes = plain.data();
            }
            crc = floor_deliver(sink, bytes, n, crc);
        }
        benchmark::DoNotOptimize(crc);
        if (sink.sum != a.byte_sum) return state.SkipWithError("floor loop saw other bytes");
    }
    report(state, size);
}

// Runs, plain: the copy the queue makes, the CRC-32 and one call per chunk.
void floor_runs_plain(benchmark::State &state) {
    const Archive &a = archive(false);
    if (!a.ok) return state.SkipWithError("could not build the archive");
    const uint64_t size = entry_bytes();
    std::vector<uint8_t> copy(kChunk);
    for (auto _ : state) {
        SumReader sink;
        uint32_t crc;
        CRC32_Init(&crc);
        for (uint64_t at = 0; at < size; at += kChunk) {
            size_t n = size - at < kChunk ? size_t(size - at) : kChunk;
            std::memcpy(copy.data(), a.bytes.data() + a.data_offset + at, n);
            crc = floor_deliver_run(sink, copy.data(), n, crc);
        }
        benchmark::DoNotOptimize(crc);
        if (sink.sum != a.byte_sum) return state.SkipWithError("floor loop saw other bytes");
    }
    report(state, size);
}

// Runs, encrypted: the cipher's own loop over the bytes, nothing else.
void floor_cipher(benchmark::State &state) {
    const Archive &a = archive(true);
    if (!a.ok) return state.SkipWithError("could not build the archive");
    const uint64_t size = entry_bytes();
    std::vector<uint8_t> plain(kChunk);
    for (auto _ : state) {
        Cipher cipher(a.bytes.data() + a.data_offset - 12);
        uint64_t sum = 0;
        for (uint64_t at = 0; at < size; at += kChunk) {
            size_t n = size - at < kChunk ? size_t(size - at) : kChunk;
            const uint8_t *bytes = a.bytes.data() + a.data_offset + at;
            for (size_t i = 0; i < n; ++i) plain[i] = cipher.decrypt(bytes[i]);
            sum += plain[n - 1];
        }
        benchmark::DoNotOptimize(sum);
    }
    report(state, size);
}

// Names only: the copy the queue makes.
void floor_copy(benchmark::State &state) {
    const Archive &a = archive(false);
    if (!a.ok) return state.SkipWithError("could not build the archive");
    const uint64_t size = entry_bytes();
    std::vector<uint8_t> copy(kChunk);
    for (auto _ : state) {
        for (uint64_t at = 0; at < size; at += kChunk) {
            size_t n = size - at < kChunk ? size_t(size - at) : kChunk;
            std::memcpy(copy.data(), a.bytes.data() + a.data_offset + at, n);
            benchmark::ClobberMemory();
        }
    }
    report(state, size);
}

BENCHMARK_CAPTURE(reader, plain, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(floor_loop, plain, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(reader, encrypted, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(floor_loop, encrypted, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(reader_runs, plain, false)->Unit(benchmark::kMillisecond);
BENCHMARK(floor_runs_plain)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(reader_runs, encrypted, true)->Unit(benchmark::kMillisecond);
BENCHMARK(floor_cipher)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(reader_names_only, plain, false)->Unit(benchmark::kMillisecond);
BENCHMARK(floor_copy)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
