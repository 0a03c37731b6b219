# Makes one manual page with help2man (cmake -P; see VorlaManPages.cmake):
# PROGRAM's --help, then a section per SUBCOMMAND with its --help, then the
# sections of EXTRA (a help2man include file) when given, as OUT.
foreach(var PROGRAM HELP2MAN VERSION DESCRIPTION OUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "VorlaManPage.cmake needs -D${var}=...")
  endif()
endforeach()

get_filename_component(name ${PROGRAM} NAME)
set(work ${OUT}.work)
file(REMOVE_RECURSE ${work})
file(MAKE_DIRECTORY ${work})
# help2man names the page after the program it runs: a runner of that name.
# Defaults under the home folder are to read ~/..., not this build
# machine's home: the program runs with a home of its own, renamed after.
set(runner ${work}/${name})
set(home /VORLAMANHOME)
# The examples are left out of --help here and given as they are below
# (help2man would run them together into one paragraph).
file(WRITE ${work}/runner
     "#!/bin/sh\nunset XDG_STATE_HOME\nexport HOME=${home}\n"
     "if [ \"$*\" = --help ]; then\n"
     "  help=\"$(${EMULATOR} \"${PROGRAM}\" --help)\" || exit\n"
     "  printf '%s\\n' \"$help\" | sed '/^Examples:$/,$d'\n"
     "  exit 0\n"
     "fi\n"
     "exec ${EMULATOR} \"${PROGRAM}\" \"$@\"\n")
file(COPY_FILE ${work}/runner ${runner})
file(CHMOD ${runner} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

# Text as it is printed: roff's escape character and control lines defused.
function(roff_literal var text)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  set(${var} "${text}" PARENT_SCOPE)
endfunction()

set(include ${work}/sections.h2m)
file(WRITE ${include} "")
# The examples line by line, as the program prints them.
separate_arguments(emulator UNIX_COMMAND "${EMULATOR}")
execute_process(COMMAND ${emulator} ${PROGRAM} --help OUTPUT_VARIABLE help RESULT_VARIABLE result)
if(result EQUAL 0 AND help MATCHES "\nExamples:\n(.*)$")
  roff_literal(examples "${CMAKE_MATCH_1}")
  file(APPEND ${include} "[EXAMPLES]\n.nf\n${examples}\n.fi\n")
endif()
foreach(subcommand ${SUBCOMMANDS})
  execute_process(COMMAND ${runner} ${subcommand} --help OUTPUT_VARIABLE help
                  RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${name} ${subcommand} --help failed: ${result}")
  endif()
  roff_literal(help "${help}")
  string(TOUPPER "${subcommand}" title)
  file(APPEND ${include} "[${title} COMMAND]\n.nf\n${help}\n.fi\n")
endforeach()

if(EXTRA)
  file(READ ${EXTRA} extra)
  file(APPEND ${include} "${extra}")
endif()

get_filename_component(out_dir ${OUT} DIRECTORY)
file(MAKE_DIRECTORY ${out_dir})
file(READ ${include} included)
set(sections "")
if(included)
  set(sections --include=${include})
endif()
execute_process(COMMAND ${HELP2MAN} --no-info --section=1 --name=${DESCRIPTION}
                        --version-string=${VERSION} ${sections} --output=${OUT} ${runner}
                RESULT_VARIABLE result ERROR_VARIABLE errors)
file(REMOVE_RECURSE ${work})
if(NOT result EQUAL 0)
  file(REMOVE ${OUT})
  message(FATAL_ERROR "help2man could not make ${OUT}: ${errors}")
endif()
file(READ ${OUT} page)
string(REPLACE "${home}" "~" page "${page}")
file(WRITE ${OUT} "${page}")
