# The manual pages ups-host(1) and megatec-sim(1), made by Debian's help2man
# from the programs' own --help (for ups-host also its history command's), so
# that a page says what the program it stands beside does. In a cross build
# the programs run under the emulator. Target man-pages; the pages are
# VORLA_MAN_PAGES, in ${PROJECT_BINARY_DIR}/man/man1.
find_program(HELP2MAN help2man REQUIRED)

set(VORLA_MAN_DIR ${PROJECT_BINARY_DIR}/man)
set(VORLA_MAN_PAGES "")

# vorla_man_page(<target> <one-line description> [<subcommand>...]); the
# sections of cmake/<target>.h2m, when there is one, come after the rest.
function(vorla_man_page target description)
  set(page ${VORLA_MAN_DIR}/man1/${target}.1)
  set(extra ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/${target}.h2m)
  if(NOT EXISTS ${extra})
    set(extra "")
  endif()
  list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " emulator)
  if(NOT CMAKE_CROSSCOMPILING)
    set(emulator "")
  endif()
  add_custom_command(OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${target}> -DEMULATOR=${emulator}
            -DHELP2MAN=${HELP2MAN} -DVERSION=${PROJECT_VERSION} -DDESCRIPTION=${description}
            "-DSUBCOMMANDS=${ARGN}" -DOUT=${page} -DEXTRA=${extra}
            -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/VorlaManPage.cmake
    DEPENDS ${target} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/VorlaManPage.cmake ${extra}
    COMMENT "Manual page ${target}(1)"
    VERBATIM)
  set(VORLA_MAN_PAGES ${VORLA_MAN_PAGES} ${page} PARENT_SCOPE)
endfunction()

vorla_man_page(ups-host "stand-in monitoring host that polls UPS units through the driver plug-in"
               history)
vorla_man_page(megatec-sim "simulated Megatec UPS on a pseudo-terminal")
add_custom_target(man-pages ALL DEPENDS ${VORLA_MAN_PAGES})
