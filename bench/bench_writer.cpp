// The writer adding many empty files, at several counts up to the format's
// 65,535: the time per entry (adding them and closing the archive) must not
// grow with the count. VARKEL_BENCH_ENTRY_COUNTS overrides the counts.
//
// And one large file (in the page cache) to /dev/null, by add_file and by
// add_stream, through a 1 MiB stdio buffer as `varkel create` writes, and
// unbuffered: the cost of the two passes and of the copies, without the
// cost of the output device.
// VARKEL_BENCH_FILE_BYTES overrides its size.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_util.h"
#include "varkel.h"

namespace {

// An empty file in a fresh temporary directory, removed at exit.
const std::string &empty_file() {
    static std::string path;
    if (path.empty()) {
        const char *tmp = std::getenv("TMPDIR");
        std::string dir = std::string(tmp != nullptr ? tmp : "/tmp") + "/varkel-bench-XXXXXX";
        if (mkdtemp(&dir[0]) == nullptr) return path;
        std::string file = dir + "/empty";
        FILE *fp = std::fopen(file.c_str(), "wb");
        if (fp == nullptr || std::fclose(fp) != 0) return path;
        path = file;
        static std::string remove_dir = dir;
        std::atexit([] {
            unlink(path.c_str());
            rmdir(remove_dir.c_str());
        });
    }
    return path;
}

void add_empty_files(benchmark::State &state) {
    const size_t count = size_t(state.range(0));
    const std::string &path = empty_file();
    if (path.empty()) return state.SkipWithError("no temporary file");
    std::vector<std::string> names;
    for (size_t i = 0; i < count; ++i) names.push_back("dir" + std::to_string(i % 100) + "/file" + std::to_string(i));
    for (auto _ : state) {
        FILE *fp = std::fopen("/dev/null", "wb");
        if (fp == nullptr) return state.SkipWithError("cannot open /dev/null");
        int32_t rc = ZIP_OK;
        {
            varkel::VarkelZip zip(fp);
            for (size_t i = 0; rc == ZIP_OK && i < count; ++i) rc = zip.add_file(path.c_str(), names[i].c_str());
            if (rc == ZIP_OK) rc = zip.close();
        }
        std::fclose(fp);
        if (rc != ZIP_OK) return state.SkipWithError("writer failed");
    }
    state.SetItemsProcessed(int64_t(state.iterations() * count));
    state.counters["per_entry"] = benchmark::Counter(
        double(count), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// A file of `size` pattern bytes in the temporary directory, removed at exit.
const std::string &large_file(uint64_t size) {
    static std::string path;
    if (path.empty()) {
        const char *tmp = std::getenv("TMPDIR");
        path = std::string(tmp != nullptr ? tmp : "/tmp") + "/varkel-bench-large-" + std::to_string(getpid());
        FILE *fp = std::fopen(path.c_str(), "wb");
        std::vector<uint8_t> chunk(1 << 20);
        vbench::fill_random(chunk.data(), chunk.size(), 5);
        for (uint64_t done = 0; fp != nullptr && done < size; done += chunk.size())
            std::fwrite(chunk.data(), 1, size_t(std::min<uint64_t>(chunk.size(), size - done)), fp);
        if (fp == nullptr || std::fclose(fp) != 0) path.clear();
        std::atexit([] { unlink(path.c_str()); });
    }
    return path;
}

void add_large_file(benchmark::State &state) {
    const uint64_t size = uint64_t(state.range(0));
    const bool as_stream = state.range(1) != 0;
    const bool unbuffered = state.range(2) != 0;  // every write straight to the file
    const std::string &path = large_file(size);
    if (path.empty()) return state.SkipWithError("no temporary file");
    static std::vector<char> out_buffer(1 << 20);
    for (auto _ : state) {
        FILE *fp = std::fopen("/dev/null", "wb");
        if (fp == nullptr) return state.SkipWithError("cannot open /dev/null");
        if (unbuffered) setvbuf(fp, nullptr, _IONBF, 0);
        else setvbuf(fp, out_buffer.data(), _IOFBF, out_buffer.size());
        int32_t rc;
        {
            varkel::VarkelZip zip(fp);
            if (as_stream) {
                FILE *source = std::fopen(path.c_str(), "rb");
                rc = source != nullptr ? zip.add_stream(source, "large.bin", 0, 0644) : ZIP_ERR_OPEN;
                if (source != nullptr) std::fclose(source);
            } else {
                rc = zip.add_file(path.c_str(), "large.bin");
            }
            if (rc == ZIP_OK) rc = zip.close();
        }
        std::fclose(fp);
        if (rc != ZIP_OK) return state.SkipWithError("writer failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations() * size));
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<uint64_t> counts = vbench::sizes(
        "VARKEL_BENCH_ENTRY_COUNTS",
        vbench::tiny() ? std::vector<uint64_t>{16, 256} : std::vector<uint64_t>{1024, 8192, 32768, 65535});
    auto *b = benchmark::RegisterBenchmark("writer/add_empty_files", add_empty_files);
    for (uint64_t count : counts) b->Arg(int64_t(count));
    b->Unit(benchmark::kMillisecond);
    uint64_t file_bytes = vbench::sizes("VARKEL_BENCH_FILE_BYTES", {vbench::tiny() ? 1u << 20 : 256u << 20})[0];
    benchmark::RegisterBenchmark("writer/add_large_file", add_large_file)
        ->ArgNames({"bytes", "stream", "unbuffered"})
        ->Args({int64_t(file_bytes), 0, 0})
        ->Args({int64_t(file_bytes), 1, 0})
        ->Args({int64_t(file_bytes), 0, 1})
        ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
