#!/usr/bin/env bash
# Builds the fuzz harnesses with libFuzzer (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, library included) and runs each for a fixed
# time, starting from its seed corpus. Any finding fails the run; the input
# that caused it is left in BUILD_DIR/findings/ (add it to fuzz/corpus/ once
# it is fixed).
#   scripts/fuzz.sh [SECONDS_PER_HARNESS [BUILD_DIR]]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh fuzz
seconds=${1:-60}
build=${2:-build-fuzz}
jobs=$(nproc)

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DVARKEL_BUILD_FUZZ=ON -DVARKEL_SANITIZE=address,undefined -DVARKEL_BUILD_TESTS=OFF -DVARKEL_BUILD_TOOLS=OFF
cmake --build "$build" -j"$jobs" --target fuzz_reader fuzz_roundtrip fuzz_cp437

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
findings="$build/findings"
rm -rf "$findings"
mkdir -p "$findings"
status=0
for harness in reader roundtrip cp437; do
    # New inputs go to a scratch corpus; the seeds in the tree stay as they are.
    work="$build/corpus/$harness"
    mkdir -p "$work"
    options=()
    [ -f "fuzz/$harness.dict" ] && options+=(-dict="fuzz/$harness.dict")
    echo "fuzz: $harness for ${seconds}s"
    if ! "$build/fuzz/fuzz_$harness" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$findings/$harness-" "${options[@]}" "$work" "fuzz/corpus/$harness" \
        > "$build/fuzz-$harness.log" 2>&1; then
        echo "fuzz: $harness found something:" >&2
        grep -E -A30 '^==[0-9]+==|check failed|runtime error|deadly signal|Timeout|out-of-memory' \
            "$build/fuzz-$harness.log" | head -60 >&2 || tail -40 "$build/fuzz-$harness.log" >&2
        status=1
    fi
    grep -E '^stat::number_of_executed_units' "$build/fuzz-$harness.log" | sed "s/^/fuzz: $harness /" || true
done
if ls "$findings"/* > /dev/null 2>&1; then
    echo "fuzz: findings in $findings:" >&2
    ls -l "$findings" >&2
    status=1
fi
exit $status
