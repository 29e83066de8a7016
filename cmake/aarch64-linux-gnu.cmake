# Cross-compiles for 64-bit ARM Linux (the boards the gateway runs on) with Debian's
# aarch64-linux-gnu toolchain against the arm64 multiarch libraries (scripts/install-deps.sh
# cross installs both). Programs built here run on this machine through qemu-aarch64: ctest
# and gtest_discover_tests go through CMAKE_CROSSCOMPILING_EMULATOR, and programs that tests
# start themselves go through the kernel's binfmt_misc entry (scripts/binfmt-aarch64.sh).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Multiarch keeps both architectures' headers and libraries under one root, /, in folders
# named by the target: CMAKE_LIBRARY_ARCHITECTURE makes every search look in
# /usr/lib/aarch64-linux-gnu (libraries, CMake package files) and
# /usr/include/aarch64-linux-gnu (headers such as gmp.h that differ by architecture), never in
# the x86_64 ones. /usr/aarch64-linux-gnu is the cross compiler's own C library. Programs (the
# emulator, pkg-config) are the build machine's; headers, libraries and packages only the
# target's.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config (used by some find modules) must read the arm64 .pc files, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# No -L /usr/aarch64-linux-gnu: the cross toolchain's loader there and the multiarch libc the
# programs link against are different builds, and every program that starts a thread then
# hangs in pthread_create. Without -L, qemu takes the program's own loader,
# /lib/ld-linux-aarch64.so.1 from the multiarch libc6:arm64, which matches.
find_program(IONRELAY_QEMU_AARCH64 qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${IONRELAY_QEMU_AARCH64})
