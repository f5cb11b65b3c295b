#!/usr/bin/env bash
# Installs, on a Debian machine, what the named tasks need, and only what is
# missing: one apt-get update, then one apt-get install. Safe to run again.
#   scripts/setup.sh [--list | --dry-run] [TASK...]
# Tasks:
#   build     CMake, a C++ compiler, make, pkg-config, Nettle and libcrypto
#             (the AES backends): the library, the tool and the demo
#   test      build, and what the whole native suite runs: GoogleTest, the
#             ZIP tools the tests compare with, Python, man and groff for the
#             man page, dpkg-dev and lintian for the Debian packages
#   sanitize  test, and clang with its sanitizer runtimes (GCC's come with
#             the compiler)
#   arm       test, and the ARM cross compiler, qemu-user and the GoogleTest
#             sources to build for the target
#   fuzz      build, and clang with its libFuzzer runtime
#   bench     build, and Google Benchmark and zlib
#   all       every task (the default)
# --list prints the packages the tasks need, installed or not, one a line;
# --dry-run prints the missing ones and installs nothing.
# VARKEL_SETUP_ROOT, when set, is where the files checked for are looked up
# (as on a fresh machine, when it is an empty directory).
set -euo pipefail

mode=install
case ${1:-} in
    --list | --dry-run) mode=${1#--}; shift ;;
esac
[ $# -gt 0 ] || set -- all

# Each requirement: the command (or, with a leading /, the file) that shows a
# package is installed, and the package (name:arch for another architecture).
build=(cmake:cmake g++:g++ make:make pkg-config:pkg-config /usr/include/nettle/pbkdf2.h:nettle-dev
    /usr/include/openssl/evp.h:libssl-dev)
test=("${build[@]}" zip:zip unzip:unzip 7zz:7zip bsdtar:libarchive-tools python3:python3 file:file
    /usr/bin/time:time readelf:binutils /usr/include/gtest/gtest.h:libgtest-dev
    /usr/include/gmock/gmock.h:libgmock-dev man:man-db groff:groff-base dpkg-shlibdeps:dpkg-dev
    lintian:lintian)
sanitize=("${test[@]}" clang++:clang
    /usr/lib/llvm-14/lib/clang/14.0.6/lib/linux/libclang_rt.asan-x86_64.a:libclang-rt-14-dev)
arm=("${test[@]}" arm-linux-gnueabihf-g++:g++-arm-linux-gnueabihf qemu-arm:qemu-user
    /usr/src/googletest/CMakeLists.txt:googletest
    /usr/lib/arm-linux-gnueabihf/libnettle.so:nettle-dev:armhf
    /usr/include/arm-linux-gnueabihf/openssl/opensslconf.h:libssl-dev:armhf)
fuzz=("${build[@]}" clang++:clang
    /usr/lib/llvm-14/lib/clang/14.0.6/lib/linux/libclang_rt.fuzzer-x86_64.a:libclang-rt-14-dev)
bench=("${build[@]}" /usr/include/benchmark/benchmark.h:libbenchmark-dev /usr/include/zlib.h:zlib1g-dev)

wanted=()
for task; do
    case $task in
        build) wanted+=("${build[@]}") ;;
        test) wanted+=("${test[@]}") ;;
        sanitize) wanted+=("${sanitize[@]}") ;;
        arm) wanted+=("${arm[@]}") ;;
        fuzz) wanted+=("${fuzz[@]}") ;;
        bench) wanted+=("${bench[@]}") ;;
        all) wanted+=("${arm[@]}" "${sanitize[@]}" "${fuzz[@]}" "${bench[@]}") ;;
        *) echo "setup: unknown task '$task' (build, test, sanitize, arm, fuzz, bench, all)" >&2; exit 2 ;;
    esac
done

installed() {
    case $1 in
        /*) [ -e "${VARKEL_SETUP_ROOT:-}$1" ] ;;
        *) command -v "$1" > /dev/null 2>&1 ;;
    esac
}
need=()
for pair in "${wanted[@]}"; do
    check=${pair%%:*} package=${pair#*:}
    # Each package once, in the order first asked for.
    case " ${need[*]} " in *" $package "*) continue ;; esac
    if [ $mode = list ] || ! installed "$check"; then
        need+=("$package")
    fi
done

if [ $mode != install ]; then
    [ ${#need[@]} -eq 0 ] || printf '%s\n' "${need[@]}"
    exit 0
fi
if [ ${#need[@]} -eq 0 ]; then
    echo "setup: everything for $* is installed"
    exit 0
fi
echo "setup: installing ${need[*]}"
if [ "$(id -u)" -ne 0 ]; then
    SUDO=sudo
else
    SUDO=
fi
export DEBIAN_FRONTEND=noninteractive
# A package of another architecture needs that architecture known to dpkg
# before the package lists are read.
for package in "${need[@]}"; do
    arch=${package#*:}
    [ "$arch" != "$package" ] && command -v dpkg > /dev/null || continue
    case $'\n'$(dpkg --print-foreign-architectures)$'\n' in
        *$'\n'$arch$'\n'*) ;;
        *) $SUDO dpkg --add-architecture "$arch" ;;
    esac
done
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${need[@]}"
