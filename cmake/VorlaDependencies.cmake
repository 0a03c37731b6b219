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

# A sysroot without the headers stops here with one line saying what to add
# (indented, so that CMake prints it as it is instead of wrapping it).
if(CMAKE_SYSROOT)
  set(vorla_where "the sysroot ${CMAKE_SYSROOT} (under usr/include)")
else()
  set(vorla_where "this machine's include folders (Debian: apt-get install libboost-dev libjsoncpp-dev)")
endif()
find_package(Boost 1.74 QUIET)
if(NOT Boost_FOUND)
  message(FATAL_ERROR " Boost headers 1.74 or later (boost/version.hpp, date_time, algorithm/string, thread, smart_ptr) not found: add them to ${vorla_where}")
endif()

find_path(JSONCPP_INCLUDE_DIR json/json.h PATH_SUFFIXES jsoncpp)
if(NOT JSONCPP_INCLUDE_DIR)
  message(FATAL_ERROR " jsoncpp headers (json/json.h, json/value.h) not found: add them to ${vorla_where}, as include/json or include/jsoncpp/json")
endif()
add_library(vorla_jsoncpp_headers INTERFACE)
target_include_directories(vorla_jsoncpp_headers SYSTEM INTERFACE ${JSONCPP_INCLUDE_DIR})

# Only host executables link the library; a plug-in-only build needs none.
if(NOT VORLA_PLUGIN_ONLY)
  find_library(JSONCPP_LIBRARY NAMES jsoncpp REQUIRED)
  add_library(vorla_jsoncpp INTERFACE)
  target_link_libraries(vorla_jsoncpp INTERFACE vorla_jsoncpp_headers ${JSONCPP_LIBRARY})
endif()
