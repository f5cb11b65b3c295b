#!/usr/bin/env bash
# Builds and runs the test suite once more under AddressSanitizer and
# UndefinedBehaviorSanitizer with GCC (all but the tests labelled "large"),
# then the thread test and the tool's threaded extraction under
# ThreadSanitizer, then the suite under clang's
# AddressSanitizer and UndefinedBehaviorSanitizer, whose runtimes link
# differently (without the archives beyond 4 GiB, which the GCC pass reads).
# Any report fails the run.
#   scripts/test-sanitize.sh [ASAN_BUILD_DIR [TSAN_BUILD_DIR [CLANG_BUILD_DIR]]]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh sanitize
asan_build=${1:-build-asan}
tsan_build=${2:-build-tsan}
clang_build=${3:-build-asan-clang}
jobs=$(nproc)

# Programs built without the sanitizer (the install consumers) load the
# instrumented library, so the runtime cannot come first for them.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1:verify_asan_link_order=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

cmake -S . -B "$asan_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARKEL_BUILD_TESTS=ON \
    -DVARKEL_SANITIZE=address,undefined
cmake --build "$asan_build" -j"$jobs"
ctest --test-dir "$asan_build" --output-on-failure -j"$jobs" -LE large

cmake -S . -B "$tsan_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARKEL_BUILD_TESTS=ON \
    -DVARKEL_SANITIZE=thread
cmake --build "$tsan_build" -j"$jobs" --target test_threads varkel_tool
ctest --test-dir "$tsan_build" --output-on-failure -R '^test_threads$'
# The tool's own threads: extract puts many files in place from a few.
tsan_tool=$(realpath "$tsan_build/varkel")
(cd tests/cli && VARKEL=$tsan_tool python3 -m unittest -q \
    test_cli.ExtractTests.test_many_files_take_their_names_modes_and_times_in_archive_order)

cmake -S . -B "$clang_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARKEL_BUILD_TESTS=ON \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DVARKEL_SANITIZE=address,undefined
cmake --build "$clang_build" -j"$jobs"
ctest --test-dir "$clang_build" --output-on-failure -j"$jobs" -LE 'large|zip64'
