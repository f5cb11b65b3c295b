#!/usr/bin/env bash
# Builds two small consumers against an installed libvarkel below PREFIX (its
# include/ and lib/): a C++ one through find_package(varkel) and a C one
# through pkg-config. Both must build, link by SONAME and run.
#   check_consumers.sh PREFIX CONSUMER_SOURCES CXX CC
set -euo pipefail
prefix=$1 sources=$2 cxx=$3 cc=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# CMake package.
cmake -S "$sources" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
(cd "$work" && "$work/cmake-build/consumer") | grep -qx "consumer: 98 bytes"

# pkg-config, from C.
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
"$cc" -std=c99 -Wall -Wextra -Werror "$sources/consumer.c" -o "$work/c-consumer" \
    $(pkg-config --cflags --libs varkel) -Wl,-rpath,"$prefix/lib"
readelf -d "$work/c-consumer" | grep 'NEEDED.*libvarkel.so.0' > /dev/null
(cd "$work" && "$work/c-consumer") | grep -qx "consumer: 98 bytes"
