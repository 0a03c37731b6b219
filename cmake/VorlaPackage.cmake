# Installing and packaging the plug-in.
#
#   cmake --install <build> [--prefix DIR]   stripped plug-in in DIR/lib/vorla/plugins
#                                           (VORLA_PLUGIN_INSTALL_DIR), README, its docs/
#                                           pages and the licence in DIR/share/doc/vorla_ups_megatec,
#                                           the integrator's kit (check-host, layout-facts and
#                                           the layout probe) in DIR/share/vorla_ups_megatec, the
#                                           manual pages of ups-host and megatec-sim in
#                                           DIR/share/man/man1 (where they are built)
#   cmake --build <build> --target package  the same tree as
#                                           vorla_ups_megatec-<version>-<arch>.tar.gz, and
#                                           the Debian package
#                                           vorla-ups-megatec_<version>_<debian arch>.deb
#                                           (plug-in in /usr/lib/vorla/plugins, kit in
#                                           /usr/share/vorla_ups_megatec)
#   cmake --build <build> --target bench-kit
#                                           vorla_ups_megatec-bench-<version>-<arch>.tar.gz:
#                                           ups-host, megatec-sim and the plug-in of this
#                                           build, for a bench on the controller, with the
#                                           integrator's kit beside them
#
# Only the plug-in component is packaged: the stand-in host, the simulator and
# the tests are for this machine, not for the controller; the bench kit is
# where the two programs go to the controller.

set(VORLA_PLUGIN_INSTALL_DIR lib/vorla/plugins CACHE STRING
    "The host's plug-in folder: relative to the prefix (default lib/vorla/plugins, /usr/lib/vorla/plugins in the .deb) or absolute")
set(VORLA_DOC_INSTALL_DIR share/doc/${PROJECT_NAME})
set(VORLA_KIT_INSTALL_DIR share/${PROJECT_NAME})
if(IS_ABSOLUTE "${VORLA_PLUGIN_INSTALL_DIR}")
  set(vorla_installed_plugin_code "\$ENV{DESTDIR}${VORLA_PLUGIN_INSTALL_DIR}/vorla_ups_megatec.so")
else()
  set(vorla_installed_plugin_code
      "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${VORLA_PLUGIN_INSTALL_DIR}/vorla_ups_megatec.so")
endif()

# The integrator's kit, staged in the build tree: check-host and layout-facts
# with the probe layout-facts compiles against an SDK's headers (the
# plug-in's layout_note.cpp and the headers it includes), and the plug-in
# folder check-host looks in. Copied at configure time, and again whenever
# one of them changes.
set(VORLA_KIT_DIR ${CMAKE_BINARY_DIR}/kit)
# The plug-in builds without them: a source copy that lacks the kit's
# scripts makes a package without the kit.
set(VORLA_KIT ON)
foreach(tool check-host layout-facts)
  if(NOT EXISTS ${PROJECT_SOURCE_DIR}/scripts/${tool})
    set(VORLA_KIT OFF)
  endif()
endforeach()
set(VORLA_KIT_MAN_PAGES "")
if(VORLA_KIT)
  # Each file is written only when its content changed (configure_file,
  # file(CONFIGURE)), so that configuring again makes nothing that depends
  # on the kit out of date; a file no longer part of the kit is removed.
  set(kit_files check-host layout-facts plugin-dir)
  foreach(tool check-host layout-facts)
    configure_file(${PROJECT_SOURCE_DIR}/scripts/${tool} ${VORLA_KIT_DIR}/${tool} COPYONLY)
  endforeach()
  foreach(file ${VORLA_LAYOUT_PROBE_FILES})
    configure_file(${PROJECT_SOURCE_DIR}/${file} ${VORLA_KIT_DIR}/probe/${file} COPYONLY)
    list(APPEND kit_files probe/${file})
  endforeach()
  file(CONFIGURE OUTPUT ${VORLA_KIT_DIR}/plugin-dir CONTENT "${VORLA_PLUGIN_INSTALL_DIR}\n")
  file(GLOB_RECURSE kit_present RELATIVE ${VORLA_KIT_DIR} ${VORLA_KIT_DIR}/*)
  foreach(file ${kit_present})
    if(NOT file IN_LIST kit_files)
      file(REMOVE ${VORLA_KIT_DIR}/${file})
    endif()
  endforeach()
  install(DIRECTORY ${VORLA_KIT_DIR}/ DESTINATION ${VORLA_KIT_INSTALL_DIR} COMPONENT plugin
          USE_SOURCE_PERMISSIONS)
  # Their manual pages, made by help2man from their --help as the programs'
  # are (VorlaManPage.cmake), beside the programs' pages.
  find_program(VORLA_HELP2MAN help2man)
  if(VORLA_HELP2MAN)
    set(vorla_check_host_about "predict whether a host program can load the plug-in")
    set(vorla_layout_facts_about "print the layout facts of the plug-in, a host or a header set")
    foreach(tool check-host layout-facts)
      string(REPLACE "-" "_" about vorla_${tool}_about)
      set(page ${PROJECT_BINARY_DIR}/man/man1/${tool}.1)
      add_custom_command(OUTPUT ${page}
        COMMAND ${CMAKE_COMMAND} -DPROGRAM=${VORLA_KIT_DIR}/${tool} -DEMULATOR=
                -DHELP2MAN=${VORLA_HELP2MAN} -DVERSION=${PROJECT_VERSION}
                "-DDESCRIPTION=${${about}}" -DSUBCOMMANDS= -DOUT=${page}
                -P ${CMAKE_CURRENT_LIST_DIR}/VorlaManPage.cmake
        DEPENDS ${VORLA_KIT_DIR}/${tool} ${CMAKE_CURRENT_LIST_DIR}/VorlaManPage.cmake
        COMMENT "Manual page ${tool}(1)"
        VERBATIM)
      list(APPEND VORLA_KIT_MAN_PAGES ${page})
    endforeach()
    add_custom_target(kit-man-pages ALL DEPENDS ${VORLA_KIT_MAN_PAGES})
    install(FILES ${VORLA_KIT_MAN_PAGES} DESTINATION share/man/man1 COMPONENT plugin)
  else()
    message(WARNING "help2man not found: the package carries no manual pages of check-host "
                    "and layout-facts")
  endif()
else()
  file(REMOVE_RECURSE ${VORLA_KIT_DIR})
  message(STATUS "no scripts/check-host and scripts/layout-facts: the package carries the "
                 "plug-in without the integrator's kit")
endif()

install(TARGETS vorla_ups_megatec
        LIBRARY DESTINATION ${VORLA_PLUGIN_INSTALL_DIR} COMPONENT plugin)
# A controller has no use for a symbol table; strip on every install, not
# only with --strip, so what is measured is what is shipped.
if(CMAKE_STRIP)
  install(CODE "
    set(vorla_installed_plugin \"${vorla_installed_plugin_code}\")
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
# The README is a map to these pages; its links (the pages' images and
# examples too) stay whole in the package.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs DESTINATION ${VORLA_DOC_INSTALL_DIR}
        COMPONENT plugin)
# The programs' manual pages go with the pages that name them.
if(TARGET man-pages)
  install(FILES ${VORLA_MAN_PAGES} DESTINATION share/man/man1 COMPONENT plugin)
endif()

include(VorlaPackageArch)

set(CPACK_GENERATOR TGZ DEB)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VENDOR "the ${PROJECT_NAME} developers")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_PACKAGE_FILE_NAME ${PROJECT_NAME}-${PROJECT_VERSION}-${VORLA_PACKAGE_ARCH})
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};plugin;/")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)

# Debian package names take no underscore. Depends is worked out from the
# built plug-in when cpack runs (VorlaDebDepends.cmake): the C library,
# libstdc++ and libgcc_s versions it needs, as the binary says.
if(IS_ABSOLUTE "${VORLA_PLUGIN_INSTALL_DIR}")
  set(vorla_deb_plugin_dir ${VORLA_PLUGIN_INSTALL_DIR})
else()
  set(vorla_deb_plugin_dir /usr/${VORLA_PLUGIN_INSTALL_DIR})
endif()
set(CPACK_DEBIAN_PACKAGE_NAME vorla-ups-megatec)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${VORLA_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGE_CONTACT "the ${PROJECT_NAME} developers")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "vorla_ups_megatec.so teaches the controller's monitoring host to poll an uninterruptible power supply that speaks the Megatec Q1 serial protocol. It is installed in ${vorla_deb_plugin_dir}; check-host and layout-facts in /usr/${VORLA_KIT_INSTALL_DIR} say whether a host can load it.")
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/VorlaDebDepends.cmake)
set(CPACK_VORLA_PLUGIN ${PROJECT_BINARY_DIR}/vorla_ups_megatec.so)
set(CPACK_VORLA_READELF ${CMAKE_READELF})
include(CPack)

# The bench kit: the programs of this build and its plug-in, stripped, with
# the three libraries the stand-in host needs beyond the toolchain's runtime
# (controllers may lack them; ups-host.sh puts them on the library path), the
# README with its docs/ pages (the bench page among them), and the licence.
# The kit also carries ups-host.facts, the layout facts of its (stripped)
# host, made from the framework headers with the flags the host was built
# with, so the kit's check-host judges the kit's host with nothing else.
if(TARGET ups-host AND TARGET megatec-sim AND VORLA_KIT)
  set(vorla_kit_pages "")
  if(TARGET kit-man-pages)
    set(vorla_kit_pages kit-man-pages)
  endif()
  find_package(Python3 COMPONENTS Interpreter REQUIRED)
  string(TOUPPER "${CMAKE_BUILD_TYPE}" vorla_config)
  set(vorla_host_flags "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${vorla_config}} -isystem ${JSONCPP_INCLUDE_DIR}")
  if(Boost_INCLUDE_DIRS AND NOT Boost_INCLUDE_DIRS STREQUAL "/usr/include")
    string(APPEND vorla_host_flags " -isystem ${Boost_INCLUDE_DIRS}")
  endif()
  if(CMAKE_SYSROOT)
    string(APPEND vorla_host_flags " --sysroot=${CMAKE_SYSROOT}")
  endif()
  # The libraries the kit's host needs beyond the toolchain's runtime.
  set(VORLA_KIT_LIBRARIES ${JSONCPP_LIBRARY} ${SQLite3_LIBRARY} ${VORLA_TOML_LIBRARY})
  set(vorla_kit_name ${PROJECT_NAME}-bench-${PROJECT_VERSION}-${VORLA_PACKAGE_ARCH})
  add_custom_target(bench-kit
    COMMAND ${CMAKE_COMMAND}
            -DNAME=${vorla_kit_name}
            -DOUT=${CMAKE_BINARY_DIR}/package/${vorla_kit_name}.tar.gz
            -DWORK=${CMAKE_BINARY_DIR}/bench-kit
            -DSTRIP=${CMAKE_STRIP} -DREADELF=${CMAKE_READELF}
            "-DPROGRAMS=$<TARGET_FILE:ups-host>;$<TARGET_FILE:megatec-sim>;$<TARGET_FILE:vorla_ups_megatec>"
            "-DLIBRARIES=${VORLA_KIT_LIBRARIES}"
            "-DFILES=${PROJECT_SOURCE_DIR}/README.md;${PROJECT_SOURCE_DIR}/docs;${VORLA_MAN_DIR};${PROJECT_SOURCE_DIR}/LICENSE;${CMAKE_CURRENT_LIST_DIR}/ups-host.sh"
            -DKIT=${VORLA_KIT_DIR}
            -DPYTHON=${Python3_EXECUTABLE} -DFRAMEWORK=${VORLA_FRAMEWORK_DIR}
            -DFACTS_CXX=${CMAKE_CXX_COMPILER} "-DFACTS_FLAGS=${vorla_host_flags}"
            -P ${CMAKE_CURRENT_LIST_DIR}/VorlaBenchKit.cmake
    DEPENDS ups-host megatec-sim vorla_ups_megatec man-pages ${vorla_kit_pages}
    COMMENT "Bench kit ${vorla_kit_name}.tar.gz"
    VERBATIM)
endif()
