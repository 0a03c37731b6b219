# Stands for the toolchain file of a controller's SDK: a compiler other than
# the project's own (Debian's g++ 11 for MIPS32 little-endian) and the SDK's
# sysroot, given as CMAKE_SYSROOT, where the C library, Boost and jsoncpp
# headers are found. Nothing in it knows this project.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)
set(CMAKE_C_COMPILER mipsel-linux-gnu-gcc-11)
set(CMAKE_CXX_COMPILER mipsel-linux-gnu-g++-11)
set(CMAKE_LIBRARY_ARCHITECTURE mipsel-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
