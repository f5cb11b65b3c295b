#!/usr/bin/env bash
# Installs the project's build into a temporary prefix, builds the examples
# against that installation through find_package(varkel), as a library user
# would, and runs them (examples/check.sh).
#   examples/run.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" > /dev/null
cmake -S examples -B "$work/build" -DCMAKE_PREFIX_PATH="$work/prefix" > /dev/null
cmake --build "$work/build" > /dev/null
ldd "$work/build/write_tree" | grep -F "libvarkel.so.0 => $work/prefix/" > /dev/null ||
    { echo "examples: not linked against the installed library" >&2; exit 1; }
examples/check.sh "$work/build"
