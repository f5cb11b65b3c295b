#!/usr/bin/env bash
# Cross-builds the library and the tests for 32-bit ARM (arm-linux-gnueabihf)
# and runs the test suite under qemu-arm.
#   scripts/test-arm.sh [BUILD_DIR [CTEST_OPTION...]]
# Runs the whole suite, as scripts/test.sh does natively; ctest options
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
ctest --test-dir "$build" --output-on-failure -j"$jobs" "$@"
