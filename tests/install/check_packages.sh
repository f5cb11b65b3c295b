#!/usr/bin/env bash
# Builds the Debian packages with `cpack -G DEB` and checks them as a user of
# each would: their names, contents and dependencies, and lintian's verdict
# (no errors; its warnings are printed); then unpacks all three with dpkg-deb
# -x into a temporary root and, from that root, builds the consumers
# (find_package and pkg-config) and the example programs, runs them, and runs
# the tool and renders its man page.
#   check_packages.sh BUILD_DIR SOURCE_DIR LIBDIR CXX CC
# LIBDIR is the library directory below the prefix, lib/<triplet> on Debian.
# Without dpkg-deb, dpkg-shlibdeps or lintian the check is skipped (exit 77),
# unless VARKEL_REQUIRE_ALL is set, as in CI.
set -euo pipefail
build=$1 source=$2 libdir=$3 cxx=$4 cc=$5

for tool in dpkg-deb dpkg-shlibdeps cpack file readelf lintian; do
    if ! command -v "$tool" > /dev/null; then
        echo "packages: $tool is not installed (scripts/setup.sh test installs it)"
        [ -n "${VARKEL_REQUIRE_ALL:-}" ] && exit 1
        exit 77
    fi
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "packages: $*"; exit 1; }

version=$(sed -n 's/^#define VARKEL_VERSION "\(.*\)"$/\1/p' "$source/include/varkel.h")
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" > "$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; fail "cpack -G DEB failed"; }

arch=$(dpkg --print-architecture)
lib=$work/out/libvarkel0_${version}-1_${arch}.deb
dev=$work/out/libvarkel-dev_${version}-1_${arch}.deb
cmd=$work/out/varkel_${version}-1_${arch}.deb
for deb in "$lib" "$dev" "$cmd"; do [ -f "$deb" ] || fail "not made: ${deb##*/}"; done
[ "$(ls "$work/out"/*.deb | wc -l)" -eq 3 ] || fail "more than three packages: $(ls "$work/out")"

# contains DEB PATH... / lacks DEB PATH...
listing() { dpkg-deb -c "$1" | awk '{ print $6 }' | sed 's|^\./||'; }
contains() {
    local deb=$1 path; shift
    for path; do listing "$deb" | grep -x "$path" > /dev/null || fail "${deb##*/} lacks $path"; done
}
lacks() {
    local deb=$1 pattern; shift
    for pattern; do ! listing "$deb" | grep -E "$pattern" > /dev/null || fail "${deb##*/} holds $pattern"; done
}
lib_dir=usr/$libdir
contains "$lib" "$lib_dir/libvarkel.so.0" "$lib_dir/libvarkel.so.$version"
lacks "$lib" '^usr/include/' '/libvarkel\.so$' '^usr/bin/'
contains "$dev" usr/include/varkel.h "$lib_dir/libvarkel.so" "$lib_dir/pkgconfig/varkel.pc" \
    "$lib_dir/cmake/varkel/varkelConfig.cmake" "$lib_dir/cmake/varkel/varkelConfigVersion.cmake"
lacks "$dev" '/libvarkel\.so\.' '^usr/bin/'
contains "$cmd" usr/bin/varkel usr/share/man/man1/varkel.1.gz
lacks "$cmd" '^usr/lib/' '^usr/include/' '^usr/share/man/man1/varkel\.1$'
# Each package's documentation directory, and no debug information anywhere.
for deb in "$lib" "$dev" "$cmd"; do
    package=$(dpkg-deb -f "$deb" Package)
    contains "$deb" "usr/share/doc/$package/copyright" "usr/share/doc/$package/changelog.Debian.gz"
    lacks "$deb" '\.debug$' '^usr/lib/debug/'
done

# Versions, and dependencies: the system's from dpkg-shlibdeps, each other's
# at exactly this version.
field() { dpkg-deb -f "$1" "$2"; }
for deb in "$lib" "$dev" "$cmd"; do
    [ "$(field "$deb" Version)" = "$version-1" ] || fail "${deb##*/} has version $(field "$deb" Version)"
done
depends_on() { # depends_on DEB REGEX
    field "$1" Depends | tr ',' '\n' | sed 's/^ *//' | grep -E "$2" > /dev/null ||
        fail "${1##*/} does not depend on $2: Depends: $(field "$1" Depends)"
}
depends_on "$lib" '^libc6 \(>= '
depends_on "$lib" '^libstdc\+\+6 \(>= '
depends_on "$dev" "^libvarkel0 \(= $version-1\)$"
depends_on "$cmd" "^libvarkel0 \(= $version-1\)$"
depends_on "$cmd" '^libc6 \(>= '
dpkg-deb -e "$lib" "$work/control"
grep -qx "libvarkel 0 libvarkel0 (>= $version-1)" "$work/control/shlibs" || fail "libvarkel0 has no shlibs entry"

# lintian's errors fail; its warnings and notes are shown.
lintian --fail-on error --display-level '>=warning' "$lib" "$dev" "$cmd" > "$work/lintian.log" 2>&1 ||
    { cat "$work/lintian.log"; fail "lintian finds errors"; }
grep -E '^[WE]: ' "$work/lintian.log" | sed 's/^/packages: lintian: /' || true

root=$work/root
for deb in "$lib" "$dev" "$cmd"; do dpkg-deb -x "$deb" "$root"; done
usr=$root/usr

# Binaries stripped; the page and the copyright what the sources hold.
for binary in "$usr/bin/varkel" "$usr/$libdir/libvarkel.so.$version"; do
    file -L "$binary" | grep -F ', stripped' > /dev/null || fail "${binary#"$root"/} is not stripped"
done
gzip -dc "$usr/share/man/man1/varkel.1.gz" | cmp -s - "$source/doc/varkel.1" ||
    fail "usr/share/man/man1/varkel.1.gz is not doc/varkel.1"
for package in libvarkel0 libvarkel-dev varkel; do
    grep -qx ' Permission is hereby granted, free of charge, to any person obtaining a copy' \
        "$usr/share/doc/$package/copyright" || fail "$package's copyright lacks the licence"
done

# Nothing in the unpacked tree may lead back into the build directory.
readelf -d "$usr/bin/varkel" | grep -E 'R(UN)?PATH' > /dev/null && fail "usr/bin/varkel carries an RPATH"
! grep -rqF "$build" "$usr/$libdir/cmake" "$usr/$libdir/pkgconfig" || fail "the CMake or pkg-config files name the build directory"

"$source/tests/install/check_consumers.sh" "$root" /usr "$libdir" "$source/tests/install/consumer" "$cxx" "$cc"

# The examples, built against the root through find_package.
cmake -S "$source/examples" -B "$work/examples" -DCMAKE_PREFIX_PATH="$usr" \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" > /dev/null
cmake --build "$work/examples" > /dev/null
ldd "$work/examples/write_tree" | grep -F "$usr/$libdir/libvarkel.so.0" > /dev/null ||
    fail "the examples do not load the unpacked library"
"$source/examples/check.sh" "$work/examples"

# The tool, loading the unpacked library.
export LD_LIBRARY_PATH=$usr/$libdir
ldd "$usr/bin/varkel" | grep -F "$usr/$libdir/libvarkel.so.0" > /dev/null || fail "varkel does not load the unpacked library"
[ "$("$usr/bin/varkel" --version)" = "varkel $version" ] || fail "varkel --version: $("$usr/bin/varkel" --version)"
mkdir -p "$work/data/sub"
echo one > "$work/data/one.txt"
echo two > "$work/data/sub/two.txt"
(cd "$work" && "$usr/bin/varkel" create -q data.zip data)
"$usr/bin/varkel" test -q "$work/data.zip"
"$usr/bin/varkel" list "$work/data.zip" | grep 'data/sub/two.txt$' > /dev/null || fail "varkel list does not show data/sub/two.txt"
gzip -dc "$usr/share/man/man1/varkel.1.gz" > "$work/varkel.1"
"$source/tests/install/check_manpage.sh" "$work/varkel.1" "$usr/bin/varkel" ||
    [ $? -eq 77 ] || fail "the packaged man page does not render cleanly"

echo "packages: libvarkel0, libvarkel-dev and varkel $version built, unpacked and used"
