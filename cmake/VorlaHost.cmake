# vorla_host_executable(<target>): make <target> a host process that a
# plug-in can be dlopen'ed into. The host layer is linked whole and the host
# operations of framework/ are exported (host_exports.list), so every one a
# plug-in calls resolves from the executable; jsoncpp is kept even where the
# executable itself uses little of it, because the plug-in resolves its JSON
# calls from the process too.
function(vorla_host_executable target)
  target_link_options(${target} PRIVATE
    "LINKER:--dynamic-list=${PROJECT_SOURCE_DIR}/cmake/host_exports.list")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS
    "${PROJECT_SOURCE_DIR}/cmake/host_exports.list")
  target_link_libraries(${target} PRIVATE vorla_host)
  target_link_options(${target} PRIVATE "LINKER:--no-as-needed")
  add_dependencies(${target} vorla_ups_megatec)
endfunction()
