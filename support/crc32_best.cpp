// Chooses the fastest CRC-32 path this machine offers: a hardware path where
// the build has one (VARKEL_CRC32_PCLMUL, VARKEL_CRC32_VPCLMUL,
// VARKEL_CRC32_NEON, VARKEL_CRC32_ARMV8, set by cmake/crc32_paths.cmake) and
// the processor runs it, slicing by 16 otherwise. On ARM the CRC32
// instructions come before NEON folding, which comes before the table.
// This file is compiled for the baseline processor, so the checks run
// anywhere.
#include "crc32_impl.h"

#if defined(VARKEL_CRC32_ARMV8) || defined(VARKEL_CRC32_NEON)
#include <sys/auxv.h>
#if !defined(__aarch64__)
#include <asm/hwcap.h>
#endif
#endif

namespace varkel_support {
namespace {

#if defined(VARKEL_CRC32_PCLMUL)
bool pclmul_usable() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
}
#endif

#if defined(VARKEL_CRC32_VPCLMUL)
bool vpclmul_usable() {
    return pclmul_usable() && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("vpclmulqdq");
}
#endif

#if defined(VARKEL_CRC32_ARMV8)
bool armv8_crc_usable() {
#if defined(__aarch64__)
    return (getauxval(AT_HWCAP) & HWCAP_CRC32) != 0;
#else
    return (getauxval(AT_HWCAP2) & HWCAP2_CRC32) != 0;
#endif
}
#endif

#if defined(VARKEL_CRC32_NEON)
bool neon_usable() { return (getauxval(AT_HWCAP) & HWCAP_NEON) != 0; }
#endif

struct PathTable {
    Crc32Path paths[5];
    size_t count;
};

PathTable detect_paths() {
    PathTable table{{{"bytewise", crc32_bytewise, true}, {"slice16", crc32_slice16, true}}, 2};
#if defined(VARKEL_CRC32_PCLMUL)
    table.paths[table.count++] = {"pclmul", crc32_pclmul, pclmul_usable()};
#endif
#if defined(VARKEL_CRC32_VPCLMUL)
    table.paths[table.count++] = {"vpclmul", crc32_vpclmul, vpclmul_usable()};
#endif
#if defined(VARKEL_CRC32_NEON)
    table.paths[table.count++] = {"neon", crc32_neon, neon_usable()};
#endif
#if defined(VARKEL_CRC32_ARMV8)
    table.paths[table.count++] = {"armv8", crc32_armv8, armv8_crc_usable()};
#endif
    return table;
}

const PathTable &path_table() {
    static const PathTable table = detect_paths();
    return table;
}

const Crc32Path &choose_best() {
    const PathTable &table = path_table();
    for (size_t i = table.count; i-- != 0;)
        if (table.paths[i].usable) return table.paths[i];
    return table.paths[1];  // slice16, always usable
}

}  // namespace

const Crc32Path *crc32_paths(size_t *count) {
    *count = path_table().count;
    return path_table().paths;
}

const char *crc32_best_name() { return choose_best().name; }

uint32_t crc32_best(uint32_t state, const uint8_t *bytes, size_t count) {
    static const Crc32Function best = choose_best().update;
    return best(state, bytes, count);
}

}  // namespace varkel_support
