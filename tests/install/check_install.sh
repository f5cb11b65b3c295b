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
"$sources/check_consumers.sh" "$prefix" "$sources/consumer" "$cxx" "$cc"
echo "install: find_package and pkg-config consumers built and ran"
