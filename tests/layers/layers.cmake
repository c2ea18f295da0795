# Proof that the layers hold: each probe is compiled as part of one layer and includes, after
# headers of its own layer and those below (which must be found), a header of a layer above.
# Its test passes only when the build fails because that header is not found.
set(rd_layer_probe_src ${CMAKE_CURRENT_LIST_DIR})
get_property(rd_multi_config GLOBAL PROPERTY GENERATOR_IS_MULTI_CONFIG)

# rd_layer_probe(<probe> <layer target> <header it must not find>)
function(rd_layer_probe probe layer header)
  add_library(${probe} OBJECT EXCLUDE_FROM_ALL ${rd_layer_probe_src}/${probe}.cpp)
  target_link_libraries(${probe} PRIVATE ${layer})
  set(command ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target ${probe})
  if(rd_multi_config)
    list(APPEND command --config $<CONFIG>)
  endif()
  add_test(NAME layers.${probe} COMMAND ${command})
  string(REPLACE "." "\\." pattern ${header})
  # gcc: "<header>: No such file or directory"; MSVC: "'<header>': No such file or directory".
  set_tests_properties(layers.${probe} PROPERTIES
    PASS_REGULAR_EXPRESSION "${pattern}'?: No such file or directory"
    # Builds in this tree must not run side by side.
    RESOURCE_LOCK rd_build_tree
    TIMEOUT 120
    LABELS layers)
endfunction()

rd_layer_probe(app_includes_setup      rd_app      setup/companion.h)
rd_layer_probe(winctl_includes_app    rd_winctl   app/RestartDomivaneForm.h)
rd_layer_probe(census_includes_app    rd_census   app/program.h)
rd_layer_probe(processes_includes_winctl rd_processes winctl/server_identity.h)
rd_layer_probe(processes_includes_census rd_processes census/exit_check.h)
rd_layer_probe(platform_includes_wait rd_platform wait/CWaitNDispatch.h)
rd_layer_probe(base_includes_platform rd_base     platform/platform.h)
