#!/usr/bin/env bash
# Times AES-256 entries, written and read by the library (bench/aes_entries)
# and by 7zz, on a 1 GiB file of random bytes and on a tree of 20,000 random
# files of 0-8 KiB in 100 directories, with a warm page cache. Each round
# runs every command once, in turn; the median of the rounds is reported.
#   bench/aes.sh [WORK_DIR]
# WORK_DIR holds the data and the archives (default: a new temporary
# directory, removed at the end). Environment: RUNS (rounds, default 3),
# BUILD_DIR (default build-release), BIG_MIB (default 1024), TREE_FILES
# (default 20000), KEY_THREADS (for the rows with keys derived ahead,
# default 8), WORKLOADS (default "big tree").
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
runs=${RUNS:-3}
build=${BUILD_DIR:-build-release}
case $build in /*) ;; *) build=$repo/$build ;; esac
big_mib=${BIG_MIB:-1024}
tree_files=${TREE_FILES:-20000}
key_threads=${KEY_THREADS:-8}
if [ $# -gt 0 ]; then
    work=$1
    mkdir -p "$work"
else
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
fi

cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVARKEL_BUILD_BENCH=ON -DVARKEL_AES=ON >/dev/null
cmake --build "$build" -j4 --target aes_entries >/dev/null
ours=$build/bench/aes_entries
cd "$work"
[ -f big.bin ] || head -c $((big_mib << 20)) /dev/urandom > big.bin
if [ ! -d tree ]; then
    python3 - "$tree_files" <<'PY'
import os, random, sys
count = int(sys.argv[1])
rng = random.Random(20000)
for i in range(count):
    d = f"tree/d{i % 100:02d}"
    os.makedirs(d, exist_ok=True)
    with open(f"{d}/f{i:05d}", "wb") as f:
        f.write(os.urandom(rng.randint(0, 8192)))
PY
fi
echo big.bin > big.list
find tree -type f | sort > tree.list

# time_of COMMAND...: seconds of wall time.
time_of() {
    local start end
    start=$(date +%s.%N)
    "$@" > /dev/null 2>&1 || { echo "aes.sh: failed: $*" >&2; exit 1; }
    end=$(date +%s.%N)
    echo "$end - $start" | bc
}
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

for workload in ${WORKLOADS:-big tree}; do
    input=$workload.bin
    [ $workload = tree ] && input=tree
    declare -A times=()
    for ((round = 0; round < runs; ++round)); do
        rm -f ours-$workload.zip 7zz-$workload.zip
        times[ours_threads]+=" $(time_of sh -c "'$ours' create ours-$workload.zip pw aes $key_threads < $workload.list")"
        times[ours_create]+=" $(time_of sh -c "'$ours' create ours-$workload.zip pw aes < $workload.list")"
        times[7zz_create]+=" $(time_of 7zz a -tzip -mx0 -mem=AES256 -ppw 7zz-$workload.zip $input)"
        times[ours_test]+=" $(time_of "$ours" test ours-$workload.zip pw)"
        times[ours_test_threads]+=" $(time_of "$ours" test ours-$workload.zip pw $key_threads)"
        times[ours_test_7zz]+=" $(time_of "$ours" test 7zz-$workload.zip pw)"
        times[7zz_test]+=" $(time_of 7zz t -ppw 7zz-$workload.zip)"
        times[7zz_test_ours]+=" $(time_of 7zz t -ppw ours-$workload.zip)"
    done
    echo "### $workload ($(wc -l < $workload.list) files, median of $runs rounds, seconds)"
    echo
    echo "| command | ours | 7zz | 7zz / ours |"
    echo "|---|---:|---:|---:|"
    for op in create test; do
        o=$(tr ' ' '\n' <<< "${times[ours_$op]}" | grep . | median)
        s=$(tr ' ' '\n' <<< "${times[7zz_$op]}" | grep . | median)
        printf '| %s | %.3f | %.3f | %.2f |\n' "$op" "$o" "$s" "$(echo "$s / $o" | bc -l)"
    done
    o=$(tr ' ' '\n' <<< "${times[ours_threads]}" | grep . | median)
    s=$(tr ' ' '\n' <<< "${times[7zz_create]}" | grep . | median)
    printf '| create, keys on %s threads | %.3f | %.3f | %.2f |\n' "$key_threads" "$o" "$s" "$(echo "$s / $o" | bc -l)"
    o=$(tr ' ' '\n' <<< "${times[ours_test_threads]}" | grep . | median)
    s=$(tr ' ' '\n' <<< "${times[7zz_test]}" | grep . | median)
    printf '| test, keys on %s threads | %.3f | %.3f | %.2f |\n' "$key_threads" "$o" "$s" "$(echo "$s / $o" | bc -l)"
    o=$(tr ' ' '\n' <<< "${times[ours_test_7zz]}" | grep . | median)
    s=$(tr ' ' '\n' <<< "${times[7zz_test_ours]}" | grep . | median)
    printf '| test of the other'"'"'s archive | %.3f | %.3f | %.2f |\n' "$o" "$s" "$(echo "$s / $o" | bc -l)"
    echo
    unset times
done
