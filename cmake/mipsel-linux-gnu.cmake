# Cross build for the controller: MIPS32 little-endian Linux, Debian's
# mipsel-linux-gnu toolchain. Programs built here run under qemu-mipsel, so
# ctest runs the same suite as a native build.
#
# The sysroot, inside the build tree, stands for the controller's root file
# system: the toolchain's runtime, jsoncpp from Debian's mipsel packages and
# links to the headers-only libraries. Compiling against it keeps the build
# machine's /usr/include (which the cross compiler would otherwise search)
# out of the target build. scripts/cross-sysroot.sh fills it; configuring
# runs that script.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)

set(VORLA_CROSS_TRIPLE mipsel-linux-gnu)
set(CMAKE_C_COMPILER ${VORLA_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${VORLA_CROSS_TRIPLE}-g++)
# Debian's multiarch layout: target libraries live in lib/mipsel-linux-gnu.
set(CMAKE_LIBRARY_ARCHITECTURE ${VORLA_CROSS_TRIPLE})

# 64-bit file offsets and inode numbers, as on any current 32-bit Linux:
# without them readdir and stat fail with EOVERFLOW wherever the file system
# hands out 64-bit values (under qemu-user on a 64-bit kernel, always). No
# type that crosses the host boundary depends on it.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")

# try_compile projects read this file too, from a scratch build tree; they
# need only the compilers, which find the C library without the sysroot.
if(NOT DEFINED VORLA_SYSROOT)
  set(VORLA_SYSROOT ${CMAKE_BINARY_DIR}/sysroot)
endif()
set(CMAKE_SYSROOT ${VORLA_SYSROOT})

# The toolchain's own runtime: C library, libstdc++, libgcc_s and the loader.
set(CMAKE_FIND_ROOT_PATH ${VORLA_SYSROOT} /usr/${VORLA_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(VORLA_QEMU qemu-mipsel)
if(VORLA_QEMU)
  # -L: the guest sees the sysroot as its /, so its loader, libc and jsoncpp
  # are the target's, found where the controller keeps them.
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VORLA_QEMU} -L ${VORLA_SYSROOT})
else()
  message(WARNING "qemu-mipsel not found (Debian package qemu-user): tests cannot run")
endif()
