# Boost is used headers-only. jsoncpp is compiled against by the plug-in but
# linked only into host executables: at run time the host process supplies it.
if(CMAKE_CROSSCOMPILING AND DEFINED VORLA_SYSROOT)
  # The cross toolchain file names a sysroot in the build tree; fill it first.
  execute_process(
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/cross-sysroot.sh ${VORLA_SYSROOT}
    RESULT_VARIABLE sysroot_result)
  if(NOT sysroot_result EQUAL 0)
    message(FATAL_ERROR "could not prepare the target sysroot ${VORLA_SYSROOT}")
  endif()
endif()

find_package(Boost 1.74 REQUIRED)

find_path(JSONCPP_INCLUDE_DIR json/json.h PATH_SUFFIXES jsoncpp REQUIRED)
add_library(vorla_jsoncpp_headers INTERFACE)
target_include_directories(vorla_jsoncpp_headers SYSTEM INTERFACE ${JSONCPP_INCLUDE_DIR})

# Only host executables link the library; a plug-in-only build needs none.
if(NOT VORLA_PLUGIN_ONLY)
  find_library(JSONCPP_LIBRARY NAMES jsoncpp REQUIRED)
  add_library(vorla_jsoncpp INTERFACE)
  target_link_libraries(vorla_jsoncpp INTERFACE vorla_jsoncpp_headers ${JSONCPP_LIBRARY})
endif()
