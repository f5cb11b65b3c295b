#!/usr/bin/env bash
# Cross-builds the library and the tests for 32-bit ARM (arm-linux-gnueabihf)
# and runs the test suite under qemu-arm.
#   scripts/test-arm.sh [BUILD_DIR [CTEST_OPTION...]]
# Runs the whole suite, as scripts/test.sh does natively, on qemu-arm's
# default processor, then the quick tests on a Cortex-A7 model; ctest options
# choose part of it, e.g. `-LE 'zip64|large'` for the quick tests alone.
# Host tools that the tests run on the archives (unzip, 7zz, python3) run
# natively.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh arm
build=${1:-build-arm}
shift || true
jobs=$(nproc)
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-arm-linux-gnueabihf.cmake"
cmake --build "$build" -j"$jobs"
file -L "$build"/libvarkel.so.0 | grep -q 'ELF 32-bit LSB shared object, ARM' || {
    echo "test-arm: $build/libvarkel.so.0 is not a 32-bit ARM shared object" >&2
    exit 1
}
# qemu-arm's default processor (max) has the CRC32 instructions, so the suite
# runs the armv8 CRC-32 path. Most 32-bit ARM devices lack them (ARMv7:
# Cortex-A7, A9, A15) and take the NEON path instead, so the quick tests run
# once more on a Cortex-A7 model. VARKEL_EXPECT_CRC32_PATH makes the CRC-32
# tests check that each run chose the path its processor should get. Both
# runs are made before the result is given.
status=0
QEMU_CPU=max VARKEL_EXPECT_CRC32_PATH=armv8 \
    ctest --test-dir "$build" --output-on-failure -j"$jobs" "$@" || status=$?
echo "test-arm: the quick tests again on a Cortex-A7 (ARMv7 with NEON, no CRC32 instructions)"
QEMU_CPU=cortex-a7 VARKEL_EXPECT_CRC32_PATH=neon \
    ctest --test-dir "$build" --output-on-failure -j"$jobs" -LE 'zip64|large' "$@" || status=$?
exit "$status"
