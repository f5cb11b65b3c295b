// Sizes of the benchmarks: full by default, tiny when VARKEL_BENCH_TINY is set
// (CI runs each benchmark once that way, to keep them building and working).
// VARKEL_BENCH_ENTRY_BYTES and VARKEL_BENCH_ENTRY_COUNTS (comma-separated)
// override the reader's entry size and the writer's entry counts.
#ifndef VARKEL_BENCH_UTIL_H
#define VARKEL_BENCH_UTIL_H

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace vbench {

inline bool tiny() {
    const char *value = std::getenv("VARKEL_BENCH_TINY");
    return value != nullptr && *value != '\0' && std::string(value) != "0";
}

// The numbers in the environment variable `name`, or `fallback`.
inline std::vector<uint64_t> sizes(const char *name, std::vector<uint64_t> fallback) {
    const char *value = std::getenv(name);
    if (value == nullptr || *value == '\0') return fallback;
    std::vector<uint64_t> out;
    for (char *end = nullptr;; value = end + 1) {
        out.push_back(std::strtoull(value, &end, 0));
        if (*end != ',') break;
    }
    return out;
}

// The same bytes every run: a xorshift stream.
inline void fill_random(uint8_t *bytes, size_t length, uint32_t seed) {
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < length; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes[i] = uint8_t(x >> 7);
    }
}

}  // namespace vbench

#endif
