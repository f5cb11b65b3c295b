#!/usr/bin/env bash
# Setup by need: each script asks scripts/setup.sh for what it uses, and no
# more. Every script runs here as on a fresh machine: its PATH holds bash and
# stand-ins for apt-get and sudo that record what would be installed, so
# every command setup.sh looks for is missing (and every file, looked up in
# an empty directory), and the script stops at its first build step.
#   check_setup.sh SOURCE_DIR
set -euo pipefail
source=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir "$work/bin" "$work/empty"
for tool in bash dirname id; do ln -s "$(command -v $tool)" "$work/bin/$tool"; done
printf '#!%s\necho "$*" >> "%s/apt.log"\n' "$(command -v bash)" "$work" > "$work/bin/apt-get"
printf '#!%s\nexec "$@"\n' "$(command -v bash)" > "$work/bin/sudo"
chmod +x "$work/bin/apt-get" "$work/bin/sudo"

status=0
# installs SCRIPT: the packages that SCRIPT's setup would install, one a line.
installs() {
    rm -f "$work/apt.log"
    PATH=$work/bin VARKEL_SETUP_ROOT=$work/empty bash "$source/$1" > "$work/out.log" 2>&1 || true
    if [ "$(grep -c '^update' "$work/apt.log" 2>/dev/null)" != 1 ]; then
        echo "setup: $1 did not run one apt-get update:"; cat "$work/out.log"
        status=1
    fi
    sed -n 's/^install .*--no-install-recommends //p' "$work/apt.log" | tr ' ' '\n'
}
# expect SCRIPT 'PACKAGE...' 'PACKAGE...': installs the first set, none of the second.
expect() {
    local script=$1 package
    installs "$script" > "$work/packages"
    for package in $2; do
        grep -qx "$package" "$work/packages" || { echo "setup: $script does not install $package"; status=1; }
    done
    for package in $3; do
        ! grep -qx "$package" "$work/packages" || { echo "setup: $script installs $package, which it does not use"; status=1; }
    done
}

cross='g++-arm-linux-gnueabihf qemu-user googletest nettle-dev:armhf libssl-dev:armhf'
fuzzing='clang libclang-rt-14-dev'
benchmarks='libbenchmark-dev zlib1g-dev'
expect scripts/demo.sh 'cmake g++ make pkg-config nettle-dev libssl-dev' "$cross $fuzzing $benchmarks zip unzip libgtest-dev"
expect scripts/test.sh 'cmake g++ libgtest-dev libgmock-dev unzip 7zip libarchive-tools python3 man-db groff-base dpkg-dev lintian' \
    "$cross $fuzzing $benchmarks"
expect scripts/test-sanitize.sh "g++ libgtest-dev python3 $fuzzing" "$cross $benchmarks"
expect scripts/test-arm.sh "$cross python3 unzip" "$fuzzing $benchmarks"
expect scripts/fuzz.sh "cmake $fuzzing" "$cross $benchmarks libgtest-dev"
expect bench/run-smoke.sh "cmake $benchmarks" "$cross $fuzzing libgtest-dev"
[ $status -eq 0 ] && echo "setup: each script installs what it uses, the demo only the build tools"
exit $status
