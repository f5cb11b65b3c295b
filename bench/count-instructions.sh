#!/usr/bin/env bash
# Guest instructions per data byte of the reader on 32-bit ARM, counted
# under qemu-arm with the insncount plugin: the difference between two entry
# sizes, divided by the difference in bytes, for each way of delivery.
#   bench/count-instructions.sh [ARM_BUILD_DIR [PLUGIN_SOURCE]]
# ARM_BUILD_DIR is a cross build (scripts/test-arm.sh makes build-arm);
# PLUGIN_SOURCE is insncount.c (TCG plugin API version 1).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-arm}
plugin_source=${2:-${VARKEL_INSNCOUNT_SOURCE:-}}
[ -f "$build/libvarkel_static.a" ] || { echo "count-instructions: no $build/libvarkel_static.a" >&2; exit 1; }
[ -f "$plugin_source" ] || { echo "count-instructions: give the path of insncount.c" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
gcc -shared -fPIC -O2 -o "$work/insncount.so" "$plugin_source"
arm-linux-gnueabihf-g++ -O2 -std=c++17 -Wno-psabi -Iinclude -Isrc -Isupport -o "$work/reader_instructions" \
    bench/reader_instructions.cpp "$build/libvarkel_static.a"
count() {
    qemu-arm -L /usr/arm-linux-gnueabihf -plugin "$work/insncount.so" -d plugin \
        "$work/reader_instructions" "$1" "$2" 2>&1 | grep -Eo '[0-9]+' | tail -1
}
small=$((1 << 20))
large=$((9 << 20))
for mode in bytes runs names; do
    a=$(count $small $mode)
    b=$(count $large $mode)
    awk -v a="$a" -v b="$b" -v m="$mode" -v d=$((large - small)) \
        'BEGIN { printf "%-6s %.2f instructions per data byte\n", m, (b - a) / d }'
done
