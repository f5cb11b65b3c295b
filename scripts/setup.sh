#!/usr/bin/env bash
# Installs what the build, the tests and the cross build need on a Debian machine,
# and only what is missing. Safe to run more than once.
set -euo pipefail

need=()
want() { # want COMMAND-OR-FILE PACKAGE
    case "$1" in
        /*) [ -e "$1" ] || need+=("$2") ;;
        *) command -v "$1" >/dev/null 2>&1 || need+=("$2") ;;
    esac
}

want cmake cmake
want g++ g++
want clang++ clang
want pkg-config pkg-config
want unzip unzip
want zip zip
want 7zz 7zip
want bsdtar libarchive-tools
want python3 python3
want file file
want /usr/include/gtest/gtest.h libgtest-dev
want /usr/include/gmock/gmock.h libgmock-dev
want /usr/src/googletest/CMakeLists.txt googletest
want /usr/include/benchmark/benchmark.h libbenchmark-dev
want /usr/include/zlib.h zlib1g-dev
want /usr/lib/llvm-14/lib/clang/14.0.6/lib/linux/libclang_rt.fuzzer-x86_64.a libclang-rt-14-dev
want arm-linux-gnueabihf-g++ g++-arm-linux-gnueabihf
want qemu-arm qemu-user
want /usr/bin/time time

if [ ${#need[@]} -eq 0 ]; then
    echo "setup: everything is installed"
    exit 0
fi
echo "setup: installing ${need[*]}"
if [ "$(id -u)" -ne 0 ]; then
    SUDO=sudo
else
    SUDO=
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${need[@]}"
