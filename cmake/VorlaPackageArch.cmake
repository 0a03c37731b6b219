# The architecture the packages are named for, also read by the package
# tests, which are configured before the packaging itself.
include_guard(GLOBAL)

# Package architecture in Debian's spelling: mipsel, x86_64, ...
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^mips")
  if(CMAKE_CXX_BYTE_ORDER STREQUAL "LITTLE_ENDIAN")
    set(vorla_arch mipsel)
  else()
    set(vorla_arch mips)
  endif()
else()
  set(vorla_arch ${CMAKE_SYSTEM_PROCESSOR})
endif()
set(VORLA_PACKAGE_ARCH ${vorla_arch} CACHE STRING "Architecture in the package's name")

# The same in dpkg's spelling, for the Debian package.
if(vorla_arch STREQUAL "x86_64")
  set(vorla_deb_arch amd64)
elseif(vorla_arch STREQUAL "aarch64")
  set(vorla_deb_arch arm64)
elseif(vorla_arch MATCHES "^i[3-6]86$")
  set(vorla_deb_arch i386)
else()
  set(vorla_deb_arch ${vorla_arch})
endif()
set(VORLA_DEB_ARCH ${vorla_deb_arch} CACHE STRING "Architecture of the Debian package")
