#!/usr/bin/env bash
# Builds a consumer that adds the project as a subdirectory (subproject/):
# only the library is built for it, the consumer runs, and the project leaves
# the consumer's build type and packaging alone.
#   check_subproject.sh SOURCE_DIR CXX CC [CMAKE_OPTION...]
set -euo pipefail
source=$1 cxx=$2 cc=$3
shift 3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "subproject: $*"; exit 1; }

cmake -S "$source/tests/install/subproject" -B "$work" -DVARKEL_SOURCE_DIR="$source" \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="$cc" "$@" > "$work/configure.log" 2>&1 ||
    { cat "$work/configure.log"; fail "configuring failed"; }
grep -qx 'CMAKE_BUILD_TYPE:STRING=' "$work/CMakeCache.txt" || fail "the build type was set: $(grep '^CMAKE_BUILD_TYPE' "$work/CMakeCache.txt")"
[ ! -e "$work/CPackConfig.cmake" ] && [ ! -e "$work/varkel/CPackConfig.cmake" ] || fail "CPack was configured"
cmake --build "$work" -j2 > "$work/build.log" 2>&1 || { cat "$work/build.log"; fail "building failed"; }
(cd "$work" && ./consumer) | grep -qx "consumer: 98 bytes" || fail "the consumer did not run"
echo "subproject: the library alone built, and the consumer ran"
