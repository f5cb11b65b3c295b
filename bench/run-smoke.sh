#!/usr/bin/env bash
# Builds the benchmarks and runs each once with tiny sizes, so that they keep
# building and working; no timing is judged.
#   bench/run-smoke.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh bench
build=${1:-build-bench-smoke}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVARKEL_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target bench_crc32 bench_reader bench_writer
export VARKEL_BENCH_TINY=1
status=0
for bench in bench_crc32 bench_reader bench_writer; do
    echo "== $bench"
    if ! "$build/bench/$bench" --benchmark_min_time=0.001 >"$build/bench/$bench.out" 2>&1 ||
        grep -q 'ERROR OCCURRED' "$build/bench/$bench.out"; then
        cat "$build/bench/$bench.out"
        echo "run-smoke: $bench failed" >&2
        status=1
    else
        grep -c '^[a-z]' "$build/bench/$bench.out" | sed 's/^/benchmarks run: /'
    fi
done
exit $status
