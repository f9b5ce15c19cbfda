# Cross build for 32-bit ARM boards (Debian armhf: ARMv7, hard float) with
# Debian's cross toolchain and the :armhf development packages (multiarch).
# Tests built this way run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static)
# Programs from the build machine, libraries and headers of the target.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
# GCC's notes on an ABI change of GCC 7.1 concern mixing with objects built by
# GCC 6 or older, which a Debian 12 board does not have.
# 64-bit time_t (with the 64-bit file offsets set for every build) so dates
# past January 2038 work on a 32-bit board. The libraries linked in pass no
# time_t through their interfaces (Boost.JSON/URL, libsodium, fmt's compiled
# part, libmnl, libqrencode, libpng's write path, libcrypt); OpenSSL's does,
# so the console's certificate code never hands it a time_t (internal/https/certificate).
set(CMAKE_C_FLAGS_INIT "-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi -D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")
