#!/usr/bin/env bash
# Installs the build into a fresh prefix and builds two small consumers
# against it: a C++ one through find_package(varkel) and a C one through
# pkg-config. Both must build, link by SONAME and run.
set -euo pipefail
build=$1 sources=$2 cxx=$3 cc=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
for f in include/varkel.h lib/libvarkel.so lib/libvarkel.so.0 lib/pkgconfig/varkel.pc lib/cmake/varkel/varkelConfig.cmake; do
    [ -e "$prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done

# CMake package.
cmake -S "$sources/consumer" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
(cd "$work" && "$work/cmake-build/consumer") | grep -qx "consumer: 98 bytes"

# pkg-config, from C.
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
"$cc" -std=c99 -Wall -Wextra -Werror "$sources/consumer/consumer.c" -o "$work/c-consumer" \
    $(pkg-config --cflags --libs varkel) -Wl,-rpath,"$prefix/lib"
readelf -d "$work/c-consumer" | grep -q 'NEEDED.*libvarkel.so.0'
(cd "$work" && "$work/c-consumer") | grep -qx "consumer: 98 bytes"
echo "install: find_package and pkg-config consumers built and ran"
