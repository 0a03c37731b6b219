# Registers a GoogleTest program's tests one ctest test per suite, at ctest
# time, as GoogleTest's PRE_TEST discovery registers one per test: the
# program lists its tests (under the emulator, if any) and CTEST_FILE gets an
# add_test per suite, which runs `PROGRAM --gtest_filter=Suite.*` once.
# Under an emulator a program's start costs much of a test's time, and a
# suite's tests then share one start (and one SetUpTestSuite).
#
# A parameterized suite Prefix/Suite is one suite. The ctest test is named
# <prefix><suite> (the prefix names the program); it fails when any of its tests fails (gtest's output names
# it), it is skipped when every one of its tests was skipped, and its
# timeout is a test's timeout times the number of its tests. Tests named
# DISABLED_ stay out, as gtest leaves them out; a suite with no other test
# is registered disabled.
#
# Called from the include file vorla_gtest_tests() writes (tests/CMakeLists.txt):
#   vorla_gtest_add_suites(EXECUTABLE <path> EMULATOR <command>... WORKING_DIR <dir>
#                          PREFIX <prefix> PROPERTIES <name> <value>... TEST_TIMEOUT <s>
#                          DISCOVERY_TIMEOUT <s> CTEST_FILE <file>)

# _vorla_gtest_command(<var> <command> <arg>...): a line of the ctest file,
# each argument quoted where CMake would read it otherwise.
function(_vorla_gtest_command var command)
  set(line "${command}(")
  set(separator "")
  foreach(arg IN LISTS ARGN)
    if(arg MATCHES "[^-./:a-zA-Z0-9_]" OR arg STREQUAL "")
      string(APPEND line "${separator}[==[${arg}]==]")
    else()
      string(APPEND line "${separator}${arg}")
    endif()
    set(separator " ")
  endforeach()
  set(${var} "${${var}}${line})\n" PARENT_SCOPE)
endfunction()

function(vorla_gtest_add_suites)
  # Not PARSE_ARGV: EMULATOR and PROPERTIES come as one list each.
  cmake_parse_arguments(arg ""
    "EXECUTABLE;WORKING_DIR;PREFIX;TEST_TIMEOUT;DISCOVERY_TIMEOUT;CTEST_FILE"
    "EMULATOR;PROPERTIES" ${ARGN})
  execute_process(COMMAND ${arg_EMULATOR} "${arg_EXECUTABLE}" --gtest_list_tests
                  WORKING_DIRECTORY "${arg_WORKING_DIR}"
                  TIMEOUT ${arg_DISCOVERY_TIMEOUT}
                  OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "listing the tests of ${arg_EXECUTABLE} failed (${result}):\n"
                        "${output}${errors}")
  endif()

  # Only the structure counts here: a suite's line, then its tests' lines,
  # indented. Brackets and semicolons (in printed parameters) would break
  # the list into other lines.
  string(REGEX REPLACE "[][;]" "_" output "${output}")
  string(REPLACE "\n" ";" lines "${output}")
  set(suites "")
  set(suite "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ #]+)\\.( +#.*)?$")
      set(suite "${CMAKE_MATCH_1}")
      list(APPEND suites "${suite}")
      set(count_${suite} 0)
    elseif(suite AND line MATCHES "^  ([^ ]+)")
      if(NOT suite MATCHES "^(.*/)?DISABLED_" AND NOT CMAKE_MATCH_1 MATCHES "^DISABLED_")
        math(EXPR count_${suite} "${count_${suite}} + 1")
      endif()
    endif()
  endforeach()

  set(script "")
  foreach(suite IN LISTS suites)
    set(name "${arg_PREFIX}${suite}")
    set(count ${count_${suite}})
    _vorla_gtest_command(script add_test "${name}" ${arg_EMULATOR} "${arg_EXECUTABLE}"
                         "--gtest_filter=${suite}.*")
    if(count EQUAL 0)
      _vorla_gtest_command(script set_tests_properties "${name}" PROPERTIES DISABLED TRUE)
      continue()
    endif()
    # gtest's summary counts the skipped tests: all of the suite's, or some.
    if(count EQUAL 1)
      set(skipped "\\[  SKIPPED \\] 1 test, listed below:")
    else()
      set(skipped "\\[  SKIPPED \\] ${count} tests, listed below:")
    endif()
    math(EXPR timeout "${arg_TEST_TIMEOUT} * ${count}")
    _vorla_gtest_command(script set_tests_properties "${name}" PROPERTIES
                         WORKING_DIRECTORY "${arg_WORKING_DIR}"
                         SKIP_REGULAR_EXPRESSION "${skipped}"
                         TIMEOUT ${timeout} ${arg_PROPERTIES})
  endforeach()
  file(WRITE "${arg_CTEST_FILE}" "${script}")
endfunction()
