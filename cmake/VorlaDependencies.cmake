# Boost is used headers-only. jsoncpp is compiled against by the plug-in but
# linked only into host executables: at run time the host process supplies it.
find_package(Boost 1.74 REQUIRED)

find_path(JSONCPP_INCLUDE_DIR json/json.h PATH_SUFFIXES jsoncpp REQUIRED)
find_library(JSONCPP_LIBRARY NAMES jsoncpp REQUIRED)

add_library(vorla_jsoncpp_headers INTERFACE)
target_include_directories(vorla_jsoncpp_headers SYSTEM INTERFACE ${JSONCPP_INCLUDE_DIR})

add_library(vorla_jsoncpp INTERFACE)
target_link_libraries(vorla_jsoncpp INTERFACE vorla_jsoncpp_headers ${JSONCPP_LIBRARY})
