# Installing and packaging the plug-in.
#
#   cmake --install <build> [--prefix DIR]   stripped plug-in in DIR/lib/vorla/plugins,
#                                           README and licence in DIR/share/doc/vorla_ups_megatec
#   cmake --build <build> --target package  the same tree as
#                                           vorla_ups_megatec-<version>-<arch>.tar.gz
#
# Only the plug-in component is packaged: the stand-in host, the simulator and
# the tests are for this machine, not for the controller.

set(VORLA_PLUGIN_INSTALL_DIR lib/vorla/plugins CACHE STRING
    "Where the plug-in is installed, relative to the prefix")
set(VORLA_DOC_INSTALL_DIR share/doc/${PROJECT_NAME})

install(TARGETS vorla_ups_megatec
        LIBRARY DESTINATION ${VORLA_PLUGIN_INSTALL_DIR} COMPONENT plugin)
# A controller has no use for a symbol table; strip on every install, not
# only with --strip, so what is measured is what is shipped.
if(CMAKE_STRIP)
  install(CODE "
    set(vorla_installed_plugin \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${VORLA_PLUGIN_INSTALL_DIR}/vorla_ups_megatec.so\")
    execute_process(COMMAND \"${CMAKE_STRIP}\" \"\${vorla_installed_plugin}\" RESULT_VARIABLE strip_result)
    if(NOT strip_result EQUAL 0)
      message(FATAL_ERROR \"could not strip \${vorla_installed_plugin}\")
    endif()"
    COMPONENT plugin)
else()
  message(WARNING "no strip tool: the installed plug-in keeps its symbol table")
endif()
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
        DESTINATION ${VORLA_DOC_INSTALL_DIR} COMPONENT plugin)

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

set(CPACK_GENERATOR TGZ)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VENDOR "the ${PROJECT_NAME} developers")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_PACKAGE_FILE_NAME ${PROJECT_NAME}-${PROJECT_VERSION}-${VORLA_PACKAGE_ARCH})
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};plugin;/")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
include(CPack)
