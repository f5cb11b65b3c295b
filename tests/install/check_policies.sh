#!/usr/bin/env bash
# The oldest CMake the project names, 3.16, as far as a newer CMake can tell:
# configures the whole project (tests, tools, examples and benchmarks on)
# with the policies of 3.16 alone, so that any behaviour that differs under a
# newer policy warns, and fails the check (-Werror=dev).
#   check_policies.sh SOURCE_DIR CXX CC [CMAKE_OPTION...]
set -euo pipefail
source=$1 cxx=$2 cc=$3
shift 3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

minimum=$(sed -n 's/^cmake_minimum_required(VERSION \([0-9.]*\)\.\.\..*/\1/p' "$source/CMakeLists.txt")
[ -n "$minimum" ] || { echo "policies: CMakeLists.txt names no minimum version"; exit 1; }
# Read before every project(): the top level's, and the examples' own.
echo "cmake_policy(VERSION $minimum)" > "$work/policies.cmake"
options=("$@" -DVARKEL_BUILD_TESTS=ON -DVARKEL_BUILD_TOOLS=ON -DVARKEL_BUILD_EXAMPLES=ON)
[ -e /usr/include/benchmark/benchmark.h ] && options+=(-DVARKEL_BUILD_BENCH=ON)
if ! cmake -S "$source" -B "$work/build" -Werror=dev -Werror=deprecated "${options[@]}" \
    -DCMAKE_PROJECT_INCLUDE_BEFORE="$work/policies.cmake" \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="$cc" > "$work/configure.log" 2>&1; then
    cat "$work/configure.log"
    echo "policies: the project does not configure with CMake $minimum's policies"
    exit 1
fi
echo "policies: the project configures with CMake $minimum's policies, without a warning"
