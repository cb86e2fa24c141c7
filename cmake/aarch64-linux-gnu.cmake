# Cross build for 64-bit Arm Linux on a Debian build machine with the arm64
# libraries installed beside the native ones (multiarch; see
# scripts/install-deps --arm64). Tests run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# arm64 packages that cannot sit beside their amd64 twins are unpacked here.
set(VX_ARM64_EXTRA /opt/vx-arm64 CACHE PATH "Unpacked arm64 packages that multiarch cannot co-install")

# Libraries and headers: the arm64 multiarch directories (and the unpacked
# extras) only; programs such as protoc: the build machine's own.
set(CMAKE_FIND_ROOT_PATH ${VX_ARM64_EXTRA} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config: arm64 .pc files only, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR}
    "${VX_ARM64_EXTRA}/usr/lib/aarch64-linux-gnu/pkgconfig:${VX_ARM64_EXTRA}/usr/lib/pkgconfig:/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# ctest runs every test program under user-mode emulation, with 64 KiB
# pages (the largest an arm64 kernel uses; native runs have 4 KiB), so code
# that assumes a page size fails here. The programs load the multiarch arm64
# C library (/lib/ld-linux-aarch64.so.1) like the other arm64 libraries; no
# -L /usr/aarch64-linux-gnu: that loader is the cross tool chain's, a
# different build from the libc it would then load, and fork() hangs in such
# a mix.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -p 65536)
