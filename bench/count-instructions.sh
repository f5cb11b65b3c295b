#!/usr/bin/env bash
# Guest instructions per data byte on 32-bit ARM, counted under qemu-arm with
# the insncount plugin: the CRC-32 alone (CRC32_UpdateBytes in 64 KiB calls),
# the reader for each way of delivery, and the writer's add_file. Each figure
# is the difference between two data sizes, divided by the difference in
# bytes, so what does not grow with the data drops out.
#   bench/count-instructions.sh [ARM_BUILD_DIR [PLUGIN_SOURCE]]
# ARM_BUILD_DIR is a cross build (scripts/test-arm.sh makes build-arm);
# PLUGIN_SOURCE is insncount.c (TCG plugin API version 1). QEMU_CPU chooses
# the emulated processor (qemu-arm's default, max, has the CRC32
# instructions; cortex-a7 is ARMv7 with NEON and without them).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-arm}
plugin_source=${2:-${VARKEL_INSNCOUNT_SOURCE:-}}
[ -f "$build/libvarkel_static.a" ] || { echo "count-instructions: no $build/libvarkel_static.a" >&2; exit 1; }
[ -f "$plugin_source" ] || { echo "count-instructions: give the path of insncount.c" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
gcc -shared -fPIC -O2 -o "$work/insncount.so" "$plugin_source"
for program in crc32_instructions reader_instructions writer_instructions; do
    arm-linux-gnueabihf-g++ -O2 -std=c++17 -Wno-psabi -Iinclude -Isrc -Isupport -o "$work/$program" \
        "bench/$program.cpp" "$build/libvarkel_static.a"
done
[ -n "${QEMU_CPU:-}" ] || unset QEMU_CPU
# The total the plugin prints at exit; a program that fails gives none.
count() {
    qemu-arm -L /usr/arm-linux-gnueabihf -plugin "$work/insncount.so" -d plugin "$work/$@" 2>"$work/log" >/dev/null ||
        { cat "$work/log" >&2; exit 1; }
    sed -n 's/^guest instructions: \([0-9]*\)$/\1/p' "$work/log"
}
small=$((1 << 20))
large=$((9 << 20))
per_byte() {
    [ -n "$2" ] && [ -n "$3" ] || { echo "count-instructions: $1 gave no count" >&2; exit 1; }
    awk -v a="$2" -v b="$3" -v m="$1" -v d=$((large - small)) \
        'BEGIN { printf "%-7s %.2f instructions per data byte\n", m, (b - a) / d }'
}
echo "processor: ${QEMU_CPU:-qemu-arm default}"
per_byte crc32 "$(count crc32_instructions $small)" "$(count crc32_instructions $large)"
for mode in bytes runs names; do
    per_byte "$mode" "$(count reader_instructions $small $mode)" "$(count reader_instructions $large $mode)"
done
# Random contents, though the work does not depend on them.
head -c $small /dev/urandom >"$work/small"
head -c $large /dev/urandom >"$work/large"
per_byte writer "$(count writer_instructions "$work/small")" "$(count writer_instructions "$work/large")"
