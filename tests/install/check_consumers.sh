#!/usr/bin/env bash
# Builds two small consumers against an installed libvarkel: a C++ one
# through find_package(varkel) and a C one through pkg-config. Both must
# build, link by SONAME and run. The installation's prefix is PREFIX (what
# its files name), with LIBDIR (relative to it) for the library; its files lie
# below ROOT, the root directory of the installation (empty for /, or where
# packages were unpacked). varkel.pc must give every directory as a plain
# absolute path below PREFIX, which pkg-config moves below ROOT as a sysroot.
# CFLAGS and LDFLAGS, as given to the CMake consumer, apply to the C one too.
#   check_consumers.sh ROOT PREFIX LIBDIR CONSUMER_SOURCES CXX CC
set -euo pipefail
root=$1 prefix=$2 libdir=$3 sources=$4 cxx=$5 cc=$6
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "consumers: $*"; exit 1; }

# CMake package.
cmake -S "$sources" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$root$prefix" \
    -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
(cd "$work" && "$work/cmake-build/consumer") | grep -qx "consumer: 98 bytes"

# pkg-config, from C.
pc=$root$prefix/$libdir/pkgconfig/varkel.pc
grep -qx "prefix=$prefix" "$pc" || fail "varkel.pc does not name the prefix $prefix: $(grep '^prefix=' "$pc")"
export PKG_CONFIG_LIBDIR=$root$prefix/$libdir/pkgconfig PKG_CONFIG_SYSROOT_DIR=$root
export PKG_CONFIG_ALLOW_SYSTEM_CFLAGS=1 PKG_CONFIG_ALLOW_SYSTEM_LIBS=1
flags=$(pkg-config --cflags --libs varkel)
want="-I$root$prefix/include -L$root$prefix/$libdir -lvarkel"
[ "$(echo $flags)" = "$want" ] || fail "pkg-config --cflags --libs varkel: '$flags', want '$want'"
# shellcheck disable=SC2086 # the flags are words
"$cc" -std=c99 -Wall -Wextra -Werror ${CFLAGS:-} "$sources/consumer.c" -o "$work/c-consumer" \
    $flags ${LDFLAGS:-} -Wl,-rpath,"$root$prefix/$libdir"
readelf -d "$work/c-consumer" | grep 'NEEDED.*libvarkel.so.0' > /dev/null
(cd "$work" && "$work/c-consumer") | grep -qx "consumer: 98 bytes"
