#!/usr/bin/env bash
# Installs the build into a fresh prefix and builds two small consumers
# against it: a C++ one through find_package(varkel) and a C one through
# pkg-config. Both must build, link by SONAME and run.
#   check_install.sh BUILD_DIR INSTALL_SOURCES LIBDIR CXX CC
set -euo pipefail
build=$1 sources=$2 libdir=$3 cxx=$4 cc=$5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
for f in include/varkel.h "$libdir/libvarkel.so" "$libdir/libvarkel.so.0" "$libdir/pkgconfig/varkel.pc" \
    "$libdir/cmake/varkel/varkelConfig.cmake"; do
    [ -e "$prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done
"$sources/check_consumers.sh" "" "$prefix" "$libdir" "$sources/consumer" "$cxx" "$cc"
echo "install: find_package and pkg-config consumers built and ran"
