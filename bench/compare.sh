#!/usr/bin/env bash
# Times `varkel create`, `test`, `list` and `extract` against the ZIP tools a
# user would otherwise pick, on a 1 GiB file of random bytes and on a tree of 20,000
# random files of 0-8 KiB in 100 directories, with a warm page cache.
#
#   bench/compare.sh [WORK_DIR]
#
# WORK_DIR holds the data and the archives (default: a new temporary
# directory, removed at the end; a given one is kept, and its data is reused
# by the next run). Environment: WORKLOADS (default "big.bin tree"), RUNS (runs per command, default 3; the median
# is reported; every round runs each command once), BUILD_DIR (default build-release), BIG_MIB (size of the big
# file, default 1024), TREE_FILES (default 20000).
# Prints a table per workload: median seconds, peer time / ours, and peak
# resident memory from /usr/bin/time -v; the same tables go to
# WORK_DIR/results.md.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
runs=${RUNS:-3}
build=${BUILD_DIR:-build-release}
big_mib=${BIG_MIB:-1024}
tree_files=${TREE_FILES:-20000}
case $build in /*) ;; *) build=$repo/$build ;; esac

install_missing() {
    local need=() pair
    for pair in zip:zip unzip:unzip 7zz:7zip bsdtar:libarchive-tools python3:python3 /usr/bin/time:time \
        cmake:cmake g++:g++; do
        local cmd=${pair%%:*} pkg=${pair#*:}
        case $cmd in
            /*) [ -x "$cmd" ] || need+=("$pkg") ;;
            *) command -v "$cmd" >/dev/null 2>&1 || need+=("$pkg") ;;
        esac
    done
    [ ${#need[@]} -eq 0 ] && return
    echo "compare: installing ${need[*]}" >&2
    local sudo=
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    export DEBIAN_FRONTEND=noninteractive
    $sudo apt-get update -q >&2
    $sudo apt-get install -y -q --no-install-recommends "${need[@]}" >&2
}

build_tool() {
    cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$build" -j"$(nproc)" --target varkel_tool >/dev/null
    varkel=$build/varkel
    [ -x "$varkel" ] || { echo "compare: no $varkel after the build" >&2; exit 1; }
}

# The data, made once per work directory.
make_data() {
    if [ "$(cat "$work/data/.complete" 2>/dev/null)" != "$big_mib $tree_files" ]; then
        rm -rf "$work/data"
        mkdir -p "$work/data"
        echo "compare: writing ${big_mib} MiB of random bytes and $tree_files random files" >&2
        head -c "$((big_mib * 1024 * 1024))" /dev/urandom >"$work/data/big.bin"
        python3 - "$work/data/tree" "$tree_files" <<'EOF'
import os, random, sys
root, count = sys.argv[1], int(sys.argv[2])
rng = random.Random(20000)
for i in range(count):
    d = os.path.join(root, "d%02d" % (i % 100))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%05d.bin" % i), "wb") as f:
        f.write(os.urandom(rng.randint(0, 8192)))
EOF
        echo "$big_mib $tree_files" >"$work/data/.complete"
    fi
    # Warm the page cache with every input byte.
    cat "$work/data/big.bin" >/dev/null
    find "$work/data/tree" -type f -exec cat {} + >/dev/null
}

# Python's zipfile as a peer: writing with ZIP_STORED, and reading every entry.
write_python_peers() {
    cat >"$work/zipfile_create.py" <<'EOF'
import os, sys, zipfile
archive, paths = sys.argv[1], sys.argv[2:]
with zipfile.ZipFile(archive, "w", zipfile.ZIP_STORED) as z:
    for path in paths:
        if os.path.isdir(path):
            for top, dirs, files in os.walk(path):
                dirs.sort()
                z.write(top)
                for name in sorted(files):
                    z.write(os.path.join(top, name))
        else:
            z.write(path)
EOF
    cat >"$work/zipfile_test.py" <<'EOF'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    for info in z.infolist():
        with z.open(info) as f:  # the CRC-32 is checked at the end of each entry
            while f.read(1 << 20):
                pass
EOF
}

# record NAME STDIN PATH-TO-REMOVE COMMAND...: one timed run, appended to
# $runs_dir/NAME as "nanoseconds peak_kib". The path (an archive, or the
# directory extracted to, which is made again empty) is removed first. Rounds run every command once in
# turn, so that a change in the machine's load falls on all of them alike.
record() {
    local name=$1 stdin=$2 remove=$3
    shift 3
    [ -f "$runs_dir/$name" ] || echo "$name" >>"$runs_dir/order"
    [ -n "$remove" ] && rm -rf "$remove"
    [ "$remove" = "$extracted" ] && mkdir -p "$extracted"
    sync
    local start end kib
    start=$(date +%s%N)
    if ! /usr/bin/time -v -o "$work/time.txt" "$@" <"$stdin" >/dev/null 2>"$work/stderr.txt"; then
        echo "compare: $name failed:" >&2
        cat "$work/stderr.txt" "$work/time.txt" >&2
        exit 1
    fi
    end=$(date +%s%N)
    kib=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time.txt")
    echo "$((end - start)) $kib" >>"$runs_dir/$name"
}

# rounds FUNCTION: RUNS rounds of FUNCTION, then one line per command in
# $results: "NAME median_seconds peak_kib".
rounds() {
    runs_dir=$work/runs
    rm -rf "$runs_dir"
    mkdir -p "$runs_dir"
    : >"$runs_dir/order"
    local i name
    for ((i = 0; i < runs; i++)); do "$1"; done
    : >"$results"
    while read -r name; do
        sort -n "$runs_dir/$name" | awk -v name="$name" '{ t[NR] = $1; if ($2 > peak) peak = $2 }
            END { printf "%s %.3f %d\n", name, t[int((NR + 1) / 2)] / 1e9, peak }' >>"$results"
    done <"$runs_dir/order"
}

create_round() {
    record "varkel__create" /dev/null "$out" "$varkel" create -q "$out" "$workload"
    record "zip__-0__-r__-q" /dev/null "$out" zip -0 -r -q "$out" "$workload"
    record "bsdtar__-c__store" /dev/null "$out" bsdtar -c --format zip --options zip:compression=store -f "$out" "$workload"
    record "7zz__a__-tzip__-mx0" /dev/null "$out" 7zz a -tzip -mx0 -bso0 -bsp0 "$out" "$workload"
    record "python__zipfile__STORED" /dev/null "$out" python3 "$work/zipfile_create.py" "$out" "$workload"
}

# Every reader reads the archive that varkel made, at $tested.
test_round() {
    record "varkel__test" /dev/null "" "$varkel" test -q "$tested"
    record "unzip__-tq" /dev/null "" unzip -tq "$tested"
    record "bsdtar__-xOf__-" "$tested" "" bsdtar -xOf -
    record "7zz__t" /dev/null "" 7zz t -bso0 -bsp0 "$tested"
    record "python__zipfile__read" /dev/null "" python3 "$work/zipfile_test.py" "$tested"
}

list_round() {
    record "varkel__list" /dev/null "" "$varkel" list "$tested"
    record "unzip__-l" /dev/null "" unzip -l "$tested"
}

extract_round() {
    record "varkel__extract" /dev/null "$extracted" "$varkel" extract -q -d "$extracted" "$tested"
    record "bsdtar__-xf" /dev/null "$extracted" bsdtar -xf "$tested" -C "$extracted"
    record "7zz__x" /dev/null "$extracted" 7zz x -bso0 -bsp0 -o"$extracted" "$tested"
    record "unzip__-q" /dev/null "$extracted" unzip -q "$tested" -d "$extracted"
}

# table TITLE: the measured rows of $results, ours first, as a Markdown table.
table() {
    echo
    echo "### $1"
    echo
    echo "| command | median s | peer / ours | peak RSS MiB |"
    echo "|---|---:|---:|---:|"
    awk 'NR == 1 { ours = $2 } { printf "| %s | %.3f | %s | %.1f |\n", $1, $2, NR == 1 ? "1.00 (ours)" : sprintf("%.2f", $2 / ours), $3 / 1024 }' "$results" |
        sed 's/__/ /g'
}

install_missing
build_tool
if [ $# -ge 1 ]; then
    work=$1
    mkdir -p "$work"
    work=$(cd "$work" && pwd)
else
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
fi
make_data
write_python_peers
cd "$work/data"
out=$work/out.zip
report=$work/results.md
: >"$report"

tested=$work/tested.zip
extracted=$work/extracted
results=$work/results.txt
for workload in ${WORKLOADS:-big.bin tree}; do
    label="big.bin ($big_mib MiB)"
    [ "$workload" = tree ] && label="tree ($tree_files files)"
    rounds create_round
    table "create: $label" | tee -a "$report"
    "$varkel" create -q "$tested" "$workload"
    rounds test_round
    table "test: $label" | tee -a "$report"
    rounds list_round
    table "list: $label" | tee -a "$report"
    rounds extract_round
    table "extract: $label" | tee -a "$report"
    rm -rf "$tested" "$extracted"
done
rm -f "$out"
echo
echo "compare: $runs rounds, median of each command; tables also in $report"
