# Building the plug-in against one set of framework headers.
#
# vorla_framework_library(<target> <dir>)
#   An interface library for code compiled against the framework headers in
#   <dir>, the folder that holds vdevice_interface.h, qrx_vdevice.h,
#   qrx_spdevice.h, provider.h, ttime.h and host_types.h (framework/ here, or a
#   controller SDK's folder). Sources include them as "framework/<name>", so the
#   include root is a folder in the build tree that holds only links: framework
#   to <dir>, and the project's own folders that such code includes. No other
#   copy of a framework header can be found through it, so a header missing
#   from <dir> fails the build instead of being taken from framework/.
#
# vorla_plugin_module(<target> <framework target> <output dir>)
#   The plug-in vorla_ups_megatec.so, built in <output dir> against the
#   framework of <framework target>, carrying the version ident.
set(VORLA_PLUGIN_SOURCE_FOLDERS plugin unidata ups_megatec host tests)
# The kit's layout probe (plugin/layout_note.cpp, compiled into the plug-in
# and, by layout-facts and abi-layout, against a header set) and the headers
# of this tree it includes besides the framework's.
set(VORLA_LAYOUT_PROBE_FILES plugin/layout_note.cpp plugin/megatec_provider.h
    unidata/uni_data_device.h unidata/diagnostic_line.h
    ups_megatec/megatec_device.h ups_megatec/megatec_record.h)

function(vorla_framework_library target dir)
  get_filename_component(dir "${dir}" ABSOLUTE)
  foreach(header vdevice_interface.h qrx_vdevice.h qrx_spdevice.h provider.h ttime.h host_types.h)
    if(NOT EXISTS "${dir}/${header}")
      message(FATAL_ERROR "framework folder ${dir} has no ${header}")
    endif()
  endforeach()
  set(root ${CMAKE_BINARY_DIR}/framework_roots/${target})
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${dir} ${root}/framework SYMBOLIC)
  foreach(folder ${VORLA_PLUGIN_SOURCE_FOLDERS})
    if(EXISTS ${PROJECT_SOURCE_DIR}/${folder})
      file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${root}/${folder} SYMBOLIC)
    endif()
  endforeach()
  add_library(${target} INTERFACE)
  target_include_directories(${target} INTERFACE ${root})
  target_link_libraries(${target} INTERFACE Boost::headers vorla_jsoncpp_headers)
endfunction()

# The source revision: VORLA_SOURCE_REVISION when given (a build from an
# archive), else what git says at build time, else "source copy".
set(VORLA_SOURCE_REVISION "" CACHE STRING
    "Source revision in the plug-in's ident (default: git describe --always --dirty, or \"source copy\")")
set(VORLA_IDENT_HEADER ${CMAKE_BINARY_DIR}/generated/vorla_ident.h)
if(NOT TARGET vorla_ident)
  find_package(Git QUIET)
  add_custom_target(vorla_ident
    COMMAND ${CMAKE_COMMAND} -DOUT=${VORLA_IDENT_HEADER} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
            -DNAME=${PROJECT_NAME} -DVERSION=${PROJECT_VERSION}
            "-DREVISION=${VORLA_SOURCE_REVISION}" "-DGIT=${GIT_EXECUTABLE}"
            -P ${CMAKE_CURRENT_LIST_DIR}/VorlaIdent.cmake
    BYPRODUCTS ${VORLA_IDENT_HEADER}
    COMMENT "Version ident of the plug-in"
    VERBATIM)
endif()

# Lower the C library the plug-in needs from glibc 2.32 to what its own calls
# need (plugin/glibc_floor.h); VORLA_LOW_GLIBC_FLOOR=OFF builds without it.
option(VORLA_LOW_GLIBC_FLOOR "Keep the plug-in off __libc_single_threaded (glibc 2.32)" ON)

function(vorla_plugin_module target framework output_dir)
  add_library(${target} MODULE
    ${PROJECT_SOURCE_DIR}/plugin/entry.cpp
    ${PROJECT_SOURCE_DIR}/plugin/layout_note.cpp
    ${PROJECT_SOURCE_DIR}/ups_megatec/megatec_device.cpp)
  target_link_libraries(${target} PRIVATE ${framework})
  target_include_directories(${target} PRIVATE ${CMAKE_BINARY_DIR}/generated)
  add_dependencies(${target} vorla_ident)
  set_target_properties(${target} PROPERTIES
    PREFIX ""
    OUTPUT_NAME vorla_ups_megatec
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LIBRARY_OUTPUT_DIRECTORY ${output_dir})
  set(exports ${PROJECT_SOURCE_DIR}/plugin/exports.map)
  target_link_options(${target} PRIVATE "LINKER:--version-script=${exports}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${exports})
  # The controller's flash is small: give every function and object its own
  # section so the linker drops the header-only library code nothing calls
  # (about a fifth of the stripped target .so).
  target_compile_options(${target} PRIVATE -ffunction-sections -fdata-sections)
  target_link_options(${target} PRIVATE "LINKER:--gc-sections")
  if(VORLA_LOW_GLIBC_FLOOR)
    target_compile_options(${target} PRIVATE
      "SHELL:-include ${PROJECT_SOURCE_DIR}/plugin/glibc_floor.h")
  endif()
endfunction()
