# One target per layer, linked downwards only. A target sees its own headers and those of the
# targets it links, nothing else: an include that runs the wrong way fails to compile.
#
# Each target's headers are offered through an include folder of its own in the build tree,
# holding one forwarding header per real header under the same "layer/file.h" name. The real
# headers' own folders are never include folders, so nothing else of src/ can be reached.

# rd_layer_headers(<target> <folder under src> [RECURSE])
function(rd_layer_headers target folder)
  cmake_parse_arguments(PARSE_ARGV 2 arg "RECURSE" "" "")
  set(glob GLOB)
  if(arg_RECURSE)
    set(glob GLOB_RECURSE)
  endif()
  set(root ${CMAKE_SOURCE_DIR}/src)
  set(out ${CMAKE_BINARY_DIR}/layers/${target})
  file(${glob} headers CONFIGURE_DEPENDS ${root}/${folder}/*.h)
  set(wanted "")
  foreach(header IN LISTS headers)
    file(RELATIVE_PATH name ${root} ${header})
    # Written only when its text changes, so a new configure rebuilds nothing.
    file(CONFIGURE OUTPUT ${out}/${name}
         CONTENT "#pragma once\n#include \"${header}\"\n" @ONLY)
    list(APPEND wanted ${out}/${name})
  endforeach()
  # A forwarder of a header that has gone away would still be found.
  file(GLOB_RECURSE present ${out}/*.h)
  foreach(forwarder IN LISTS present)
    if(NOT forwarder IN_LIST wanted)
      file(REMOVE ${forwarder})
    endif()
  endforeach()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE $<BUILD_INTERFACE:${out}>)
  else()
    target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${out}>)
  endif()
endfunction()

# Value types and failure numbers that every layer shares.
add_library(rd_base STATIC
  src/platform/base/error.cpp
  src/platform/base/variant.cpp
)
rd_layer_headers(rd_base platform/base)

# The interface to the system; its implementations (platform/win32, platform/sim) link it.
add_library(rd_platform INTERFACE)
rd_layer_headers(rd_platform platform)
target_link_libraries(rd_platform INTERFACE rd_base)

add_library(rd_wait STATIC src/wait/CWaitNDispatch.cpp)
rd_layer_headers(rd_wait wait)
target_link_libraries(rd_wait PUBLIC rd_platform)

# The system's process list and the facts of one process, read in one place.
add_library(rd_processes STATIC src/processes/process.cpp src/processes/process_list.cpp)
rd_layer_headers(rd_processes processes)
target_link_libraries(rd_processes PUBLIC rd_platform)

add_library(rd_census STATIC src/census/WindowCount.cpp src/census/exit_check.cpp)
rd_layer_headers(rd_census census)
target_link_libraries(rd_census PUBLIC rd_processes rd_platform)

add_library(rd_winctl STATIC
  src/winctl/window_search.cpp
  src/winctl/server_identity.cpp
  src/winctl/server_instances.cpp
  src/winctl/escalation.cpp
  src/winctl/before_start.cpp
)
rd_layer_headers(rd_winctl winctl)
target_link_libraries(rd_winctl PUBLIC rd_wait rd_processes rd_platform)

# The restart sequence. The system's entry point (src/app/win32_main.cpp) belongs to the
# Win32 executable alone.
add_library(rd_app STATIC
  src/app/allowance.cpp
  src/app/run_time.cpp
  src/app/busy_server.cpp
  src/app/RestartDomivaneForm.cpp
  src/app/program.cpp
  src/app/server_start.cpp
)
rd_layer_headers(rd_app app)
target_link_libraries(rd_app PUBLIC rd_winctl rd_census rd_wait)

# The nightly task's setup: its arguments, its definition and the judgement of a registered
# one, read by the program's own parser and reckoned from its own time limits.
add_library(rd_setup STATIC src/setup/task_plan.cpp src/setup/task_check.cpp src/setup/companion.cpp)
rd_layer_headers(rd_setup setup)
target_link_libraries(rd_setup PUBLIC rd_app rd_processes)

# The program's logic: everything above the platform, the same on both sides.
add_library(restart_core INTERFACE)
target_link_libraries(restart_core INTERFACE rd_app)
