# Cross build for the controller: MIPS32 little-endian Linux, Debian's
# mipsel-linux-gnu toolchain. Programs built here run under qemu-mipsel, so
# ctest runs the same suite as a native build.
#
# Libraries the toolchain does not ship (jsoncpp) come from Debian's mipsel
# packages unpacked into a sysroot inside the build tree; the host's Boost
# headers are linked in there too, so the host's /usr/include is never on the
# target's include path. scripts/cross-sysroot.sh prepares it; configuring
# runs that script when the sysroot is missing.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)

set(VORLA_CROSS_TRIPLE mipsel-linux-gnu)
set(CMAKE_C_COMPILER ${VORLA_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${VORLA_CROSS_TRIPLE}-g++)

# The toolchain's own runtime: C library, libstdc++, libgcc_s and the loader.
set(VORLA_TARGET_RUNTIME /usr/${VORLA_CROSS_TRIPLE})

# Where the target's extra libraries are unpacked. try_compile projects read
# this file too, from a scratch build tree; they need only the compilers.
if(NOT DEFINED VORLA_SYSROOT)
  set(VORLA_SYSROOT ${CMAKE_BINARY_DIR}/sysroot)
endif()

set(CMAKE_FIND_ROOT_PATH ${VORLA_SYSROOT} ${VORLA_TARGET_RUNTIME})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(VORLA_QEMU qemu-mipsel)
if(VORLA_QEMU)
  # -L makes the loader and the shared libraries the target's, not the host's.
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VORLA_QEMU} -L ${VORLA_TARGET_RUNTIME})
endif()
