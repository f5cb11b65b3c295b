# Hardware CRC-32 paths of the support layer. Each lives in a file of its own,
# and only that file is compiled for the instructions it needs;
# support/crc32_best.cpp checks the processor at run time and falls back to
# the portable slicing path. A path is built when the target processor is of
# its family and the compiler, with the path's flags, compiles a probe for
# that target: so a cross build, with or without a toolchain file, gets only
# what its compiler can make.
include(CheckCXXSourceCompiles)

# varkel_crc32_path(DEFINITION SOURCE PROBE FLAGS...): adds SOURCE with the
# first of the FLAGS sets (each one string) under which PROBE compiles, and
# defines DEFINITION for the chooser and, in the caller, ${DEFINITION}_BUILT.
function(varkel_crc32_path definition source probe)
    foreach(flags IN LISTS ARGN)
        string(MAKE_C_IDENTIFIER "VARKEL_PROBE_${definition}_${flags}" result)
        set(CMAKE_REQUIRED_FLAGS "${flags}")
        set(CMAKE_REQUIRED_QUIET ON)
        check_cxx_source_compiles("${probe}" ${result})
        if(${result})
            separate_arguments(options UNIX_COMMAND "${flags}")
            target_sources(varkel_objects PRIVATE ${PROJECT_SOURCE_DIR}/${source})
            set_source_files_properties(${PROJECT_SOURCE_DIR}/${source} PROPERTIES COMPILE_OPTIONS "${options}")
            set_property(SOURCE ${PROJECT_SOURCE_DIR}/support/crc32_best.cpp APPEND PROPERTY
                COMPILE_DEFINITIONS ${definition})
            message(STATUS "CRC-32: ${source} with ${flags}")
            set(${definition}_BUILT ON PARENT_SCOPE)
            return()
        endif()
    endforeach()
    message(STATUS "CRC-32: ${source} left out (the compiler does not target it)")
endfunction()

string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" varkel_processor)

if(varkel_processor MATCHES "^(x86_64|amd64|x64)$")
    varkel_crc32_path(VARKEL_CRC32_PCLMUL support/crc32_pclmul.cpp [[
#include <immintrin.h>
#if !defined(__x86_64__)
#error not x86-64
#endif
int main() {
    __m128i a = _mm_cvtsi32_si128(1);
    a = _mm_clmulepi64_si128(a, a, 0x00);
    __builtin_cpu_init();
    return (int)_mm_extract_epi64(a, 1) + __builtin_cpu_supports("pclmul") + __builtin_cpu_supports("sse4.1");
}
]] "-msse4.1 -mpclmul")
    # The 256-bit path falls back on the 128-bit one for short runs.
    if(VARKEL_CRC32_PCLMUL_BUILT)
        varkel_crc32_path(VARKEL_CRC32_VPCLMUL support/crc32_vpclmul.cpp [[
#include <immintrin.h>
int main() {
    __m256i a = _mm256_set1_epi32(1);
    a = _mm256_clmulepi64_epi128(a, a, 0x00);
    __builtin_cpu_init();
    return _mm256_extract_epi32(a, 1) + __builtin_cpu_supports("avx2") + __builtin_cpu_supports("vpclmulqdq");
}
]] "-mavx2 -mvpclmulqdq -mpclmul -msse4.1")
    endif()
elseif(varkel_processor MATCHES "^(arm|aarch64|arm64)")
    # ARMv7 with NEON: folding with vmull.p8, for cores without the CRC32
    # instructions. AArch64 always has those (and 64-bit multiplies besides).
    # Scheduling before register allocation hoists the loop's table lookups
    # together and makes the compiler spill; without it the loop counts 1.69
    # instructions per byte instead of 1.75.
    varkel_crc32_path(VARKEL_CRC32_NEON support/crc32_neon.cpp [[
#include <arm_neon.h>
#include <sys/auxv.h>
#include <asm/hwcap.h>
#if !defined(__arm__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error 32-bit little-endian ARM only
#endif
int main() {
    poly16x8_t a = vmull_p8(vdup_n_p8(3), vdup_n_p8(5));
    return (int)vgetq_lane_p16(a, 0) + (int)(getauxval(AT_HWCAP) & HWCAP_NEON);
}
]] "-mfpu=neon -fno-schedule-insns")
    # AArch32 hard-float needs an FPU named beside an -march without one;
    # vfpv3-d16 is the hard-float baseline and is what the file's ABI expects.
    varkel_crc32_path(VARKEL_CRC32_ARMV8 support/crc32_armv8.cpp [[
#include <arm_acle.h>
#include <sys/auxv.h>
#if __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error the word loads assume little-endian
#endif
int main() { return (int)__crc32w(0u, 1u) + (int)__crc32b(0u, 1) + (int)getauxval(AT_HWCAP); }
]] "-march=armv8-a+crc" "-march=armv8-a+crc -mfpu=vfpv3-d16")
endif()
