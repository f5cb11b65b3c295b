# Cross build for 32-bit little-endian ARM Linux with Debian's cross compiler
# (g++-arm-linux-gnueabihf). Test executables run under qemu-arm with the
# cross sysroot, so ctest runs them as it does natively.
#   cmake -S . -B build-arm -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-arm-linux-gnueabihf.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(VARKEL_ARM_TRIPLE arm-linux-gnueabihf)
set(VARKEL_ARM_SYSROOT /usr/${VARKEL_ARM_TRIPLE})

set(CMAKE_C_COMPILER ${VARKEL_ARM_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${VARKEL_ARM_TRIPLE}-g++)
# GCC notes on every std::vector insert that passing some arguments changed
# in GCC 7.1; everything here is built by one compiler, so they say nothing.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)

# Libraries, headers and packages from the target's tree only; programs (the
# build's own tools) from the host.
set(CMAKE_FIND_ROOT_PATH ${VARKEL_ARM_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The programs load the C library of the cross sysroot, whose dynamic loader
# qemu-arm runs: an armhf C library installed through multiarch
# (/usr/lib/arm-linux-gnueabihf, which other armhf packages bring along) may
# be of another release, and its threads crash with that loader. Libraries the
# sysroot lacks still come from there.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm;-L;${VARKEL_ARM_SYSROOT};-E;LD_LIBRARY_PATH=${VARKEL_ARM_SYSROOT}/lib)

# Nettle and libcrypto for the target come from Debian's multiarch packages
# (nettle-dev:armhf, libssl-dev:armhf), outside the cross tree: the libraries
# in /usr/lib/<triple>, the headers that differ by architecture in
# /usr/include/<triple>, the rest in /usr/include, which is searched after the
# cross tree's own headers so that no header of the host stands in for one of
# the target. Nettle's headers are the same on every architecture, all in
# /usr/include/nettle; without its library the build falls back to libcrypto.
if(EXISTS /usr/lib/${VARKEL_ARM_TRIPLE}/libnettle.so)
    set(NETTLE_LIBRARY /usr/lib/${VARKEL_ARM_TRIPLE}/libnettle.so CACHE FILEPATH "libnettle of the target")
    set(NETTLE_INCLUDE_DIR /usr/include CACHE PATH "Nettle's headers (the same for every architecture)")
endif()
set(OPENSSL_CRYPTO_LIBRARY /usr/lib/${VARKEL_ARM_TRIPLE}/libcrypto.so CACHE FILEPATH "libcrypto of the target")
set(OPENSSL_INCLUDE_DIR /usr/include/${VARKEL_ARM_TRIPLE} CACHE PATH "libcrypto's headers of the target")
string(APPEND CMAKE_C_FLAGS_INIT " -idirafter /usr/include")
string(APPEND CMAKE_CXX_FLAGS_INIT " -idirafter /usr/include")
