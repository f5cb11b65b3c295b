#!/usr/bin/env bash
# One version everywhere: VARKEL_VERSION in the header is what a program
# compiled against it sees and what the library returns at run time, what
# `varkel --version` prints, what pkg-config and the CMake package give, the
# shared library's file name and the Debian packages' version.
#   check_version.sh HEADER BUILD_DIR PRINT_VERSION [TOOL]
set -euo pipefail
header=$1 build=$2 print_version=$3 tool=${4:-}

want=$(sed -n 's/^#define VARKEL_VERSION "\([0-9]*\.[0-9]*\.[0-9]*\)"$/\1/p' "$header")
[ -n "$want" ] || { echo "version: $header defines no VARKEL_VERSION \"MAJOR.MINOR.PATCH\""; exit 1; }

status=0
agree() { # agree WHAT VALUE
    if [ "$2" != "$want" ]; then
        echo "version: $1 says '$2', the header says '$want'"
        status=1
    fi
}
read -r compiled running < <("$print_version")
agree "the header as compiled" "$compiled"
agree "varkel_version()" "$running"
if [ -n "$tool" ]; then
    agree "varkel --version" "$("$tool" --version | sed -n 's/^varkel //p')"
fi
if command -v pkg-config > /dev/null; then
    agree "pkg-config --modversion" "$(PKG_CONFIG_PATH=$build pkg-config --modversion varkel)"
fi
agree "the CMake package" "$(sed -n 's/^set(PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/varkelConfigVersion.cmake")"
agree "the Debian packages" "$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")"
real=$(readlink -f "$build/libvarkel.so.0")
agree "the shared library's file name" "${real##*/libvarkel.so.}"
[ $status -eq 0 ] && echo "version: $want everywhere"
exit $status
