# Makes the bench kit (cmake -P; see the bench-kit target in VorlaPackage.cmake):
#   NAME/ups-host, megatec-sim, vorla_ups_megatec.so   stripped, side by side, as
#                                                      ups-host looks for them
#   NAME/lib/<soname>                                  each of LIBRARIES under its soname
#   NAME/README.md, docs/, man/, LICENSE, ups-host.sh  FILES (a folder is copied whole)
#   NAME/check-host, layout-facts, probe/              the integrator's kit (KIT), which
#                                                      finds the plug-in beside it
#   NAME/ups-host.facts                                the layout facts of the kit's host:
#                                                      FRAMEWORK compiled by FACTS_CXX with
#                                                      FACTS_FLAGS, the host's own
# packed as OUT (tar.gz).
foreach(var NAME OUT WORK STRIP READELF PROGRAMS LIBRARIES FILES KIT PYTHON FRAMEWORK FACTS_CXX
            FACTS_FLAGS)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "VorlaBenchKit.cmake needs -D${var}=...")
  endif()
endforeach()

set(top ${WORK}/${NAME})
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${top}/lib)

foreach(program ${PROGRAMS})
  get_filename_component(name ${program} NAME)
  file(COPY_FILE ${program} ${top}/${name})
  execute_process(COMMAND ${STRIP} ${top}/${name} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "could not strip ${name}")
  endif()
endforeach()

foreach(library ${LIBRARIES})
  file(REAL_PATH ${library} real)
  execute_process(COMMAND ${READELF} -d ${real} OUTPUT_VARIABLE dynamic RESULT_VARIABLE result)
  if(NOT result EQUAL 0 OR NOT dynamic MATCHES "\\(SONAME\\)[^[]*\\[([^]]+)\\]")
    message(FATAL_ERROR "no soname in ${real}")
  endif()
  file(COPY_FILE ${real} ${top}/lib/${CMAKE_MATCH_1})
  execute_process(COMMAND ${STRIP} --strip-unneeded ${top}/lib/${CMAKE_MATCH_1})
endforeach()

foreach(file ${FILES})
  get_filename_component(name ${file} NAME)
  file(COPY ${file} DESTINATION ${top} USE_SOURCE_PERMISSIONS)
endforeach()

file(COPY ${KIT}/check-host ${KIT}/layout-facts ${KIT}/probe DESTINATION ${top}
     USE_SOURCE_PERMISSIONS)
execute_process(COMMAND ${PYTHON} ${top}/layout-facts headers ${FRAMEWORK} --cxx ${FACTS_CXX}
                        --cxxflags ${FACTS_FLAGS} --out ${top}/ups-host.facts
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "could not make the layout facts of the kit's host")
endif()

get_filename_component(out_dir ${OUT} DIRECTORY)
file(MAKE_DIRECTORY ${out_dir})
file(REMOVE ${OUT})
execute_process(COMMAND ${CMAKE_COMMAND} -E tar czf ${OUT} ${NAME}
                WORKING_DIRECTORY ${WORK} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "could not pack ${OUT}")
endif()
file(REMOVE_RECURSE ${WORK})
message(STATUS "bench kit: ${OUT}")
