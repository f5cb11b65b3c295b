#!/usr/bin/env bash
# Builds the library and the varkel tool, archives this project's own include
# and src directories, and shows the archive as varkel sees it (and unzip,
# where it is installed). Installs only the build tools it needs.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh build
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DVARKEL_BUILD_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)" >/dev/null
archive=$(mktemp -d)/sources.zip
build/varkel create "$archive" include src
build/varkel list "$archive"
build/varkel test "$archive"
if command -v unzip > /dev/null; then
    unzip -l "$archive"
fi
echo "archive: $archive"
