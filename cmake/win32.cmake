# Windows build: the real platform, RestartDomivane.exe and the tests that run on the real
# system (under Wine when cross-compiled).
enable_language(RC)

add_library(rd_platform_win32 STATIC
  src/platform/win32/win32_platform.cpp
  src/platform/win32/com.cpp
  src/platform/win32/automation_thread.cpp
)
rd_layer_headers(rd_platform_win32 platform/win32)
target_compile_definitions(rd_platform_win32 PUBLIC WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601)
target_link_libraries(rd_platform_win32 PUBLIC rd_platform ole32 oleaut32 uuid user32 advapi32 wtsapi32 kernel32)

# The companion's system: the Task Scheduler, tokens, drives and the console.
add_library(rd_setup_platform_win32 STATIC src/platform/win32/win32_setup_platform.cpp)
target_link_libraries(rd_setup_platform_win32 PUBLIC rd_platform_win32 taskschd mpr advapi32 shell32)

# Resources of each executable: its manifest and its version, from the project version.
set(rd_resource_dir ${CMAKE_BINARY_DIR}/resources)
set(RD_VERSION_QUAD "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
# rd_program_resources(<target> <description>)
function(rd_program_resources target description)
  set(RD_RC_NAME ${target})
  set(RD_RC_DESCRIPTION "${description}")
  set(dir ${rd_resource_dir}/${target})
  configure_file(${CMAKE_SOURCE_DIR}/src/platform/win32/program.exe.manifest.in ${dir}/${target}.exe.manifest @ONLY)
  configure_file(${CMAKE_SOURCE_DIR}/src/platform/win32/program.rc.in ${dir}/${target}.rc @ONLY)
  # The resource compiler reads the manifest, but no generator sees that dependency by itself.
  set_source_files_properties(${dir}/${target}.rc PROPERTIES OBJECT_DEPENDS ${dir}/${target}.exe.manifest)
  target_sources(${target} PRIVATE ${dir}/${target}.rc)
  target_include_directories(${target} PRIVATE ${dir})
  if(MSVC)
    # The manifest comes from the resource file.
    target_link_options(${target} PRIVATE /MANIFEST:NO)
  endif()
endfunction()

add_executable(RestartDomivane WIN32 src/app/win32_main.cpp)
target_link_libraries(RestartDomivane PRIVATE restart_core rd_platform_win32)
rd_program_resources(RestartDomivane "${PROJECT_DESCRIPTION}")

# The console companion that sets up, checks and removes the nightly task.
add_executable(RestartDomivaneTask src/setup/task_main.cpp)
target_link_libraries(RestartDomivaneTask PRIVATE rd_setup rd_setup_platform_win32)
rd_program_resources(RestartDomivaneTask "Schedules the nightly restart of the Domivane server")

include(${CMAKE_SOURCE_DIR}/tests/win32/win32_tests.cmake)
include(${CMAKE_SOURCE_DIR}/cmake/package.cmake)
include(${CMAKE_SOURCE_DIR}/cmake/bench.cmake OPTIONAL)
