#!/usr/bin/env bash
# Builds the library, the tool and the tests, and runs the whole test suite.
#   scripts/test.sh [BUILD_DIR [CMAKE_OPTION...]]
# The build directory is build-test unless named: build/ stays the one that
# the README's steps configure for a release and package.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh test
build=${1:-build-test}
shift || true
jobs=$(nproc)
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARKEL_BUILD_TESTS=ON "$@"
cmake --build "$build" -j"$jobs"
ctest --test-dir "$build" --output-on-failure -j"$jobs"
