# Windows build: the real platform, RestartDomivane.exe and the tests that run on the real
# system (under Wine when cross-compiled).
enable_language(RC)

if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
  # Tied to this build tree, so that the tests use its own Wine prefix whatever the caller's
  # environment holds.
  list(GET CMAKE_CROSSCOMPILING_EMULATOR 0 rd_emulator)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${rd_emulator};--build-dir;${CMAKE_BINARY_DIR}")
endif()

add_library(rd_platform_win32 STATIC
  src/platform/win32/win32_platform.cpp
  src/platform/win32/com.cpp
  src/platform/win32/automation_thread.cpp
)
rd_layer_headers(rd_platform_win32 platform/win32)
target_compile_definitions(rd_platform_win32 PUBLIC WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601)
target_link_libraries(rd_platform_win32 PUBLIC rd_platform ole32 oleaut32 uuid user32 kernel32)

# Resources: the manifest and the version, from the project version.
set(rd_resource_dir ${CMAKE_BINARY_DIR}/resources)
set(RD_VERSION_QUAD "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
configure_file(src/platform/win32/RestartDomivane.exe.manifest
               ${rd_resource_dir}/RestartDomivane.exe.manifest @ONLY)
configure_file(src/platform/win32/RestartDomivane.rc.in ${rd_resource_dir}/RestartDomivane.rc @ONLY)
# The resource compiler reads the manifest, but no generator sees that dependency by itself.
set_source_files_properties(${rd_resource_dir}/RestartDomivane.rc PROPERTIES
  OBJECT_DEPENDS ${rd_resource_dir}/RestartDomivane.exe.manifest)

add_executable(RestartDomivane WIN32
  src/app/win32_main.cpp
  ${rd_resource_dir}/RestartDomivane.rc
)
target_include_directories(RestartDomivane PRIVATE ${rd_resource_dir})
target_link_libraries(RestartDomivane PRIVATE restart_core rd_platform_win32)
set_target_properties(RestartDomivane PROPERTIES OUTPUT_NAME RestartDomivane)
if(MSVC)
  # The manifest comes from the resource file.
  target_link_options(RestartDomivane PRIVATE /MANIFEST:NO)
endif()

# GoogleTest from source, built with this toolchain.
set(RD_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest source tree")
if(EXISTS ${RD_GTEST_SOURCE_DIR}/googletest/CMakeLists.txt)
  # With MSVC, GoogleTest must take the static runtime of CMAKE_MSVC_RUNTIME_LIBRARY too; its
  # older CMake files would leave the runtime to the compiler's default, wrong for Debug.
  set(CMAKE_POLICY_DEFAULT_CMP0091 NEW)
  set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
  set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${RD_GTEST_SOURCE_DIR}/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  # Third-party code: our warning level is not its concern.
  foreach(t gtest gtest_main)
    set_property(TARGET ${t} PROPERTY COMPILE_OPTIONS "")
    target_compile_options(${t} PRIVATE $<$<CXX_COMPILER_ID:GNU,Clang>:-w>)
  endforeach()
else()
  find_package(GTest REQUIRED)
endif()

# Test support shared by the Win32 test programs: the entry that also serves as the child
# process the tests start, and small owners for what the tests create.
add_library(win32_test_support STATIC
  tests/win32/test_main.cpp
  tests/win32/test_support.cpp
)
target_link_libraries(win32_test_support PUBLIC rd_platform_win32 GTest::gtest)

add_executable(win32_platform_tests
  tests/win32/platform_test.cpp
  tests/win32/automation_test.cpp
)
target_link_libraries(win32_platform_tests PRIVATE win32_test_support)

add_executable(win32_core_tests
  tests/win32/waiter_test.cpp
  tests/win32/census_test.cpp
  tests/win32/winctl_test.cpp
)
target_link_libraries(win32_core_tests PRIVATE restart_core win32_test_support)

# The resources, read back from the built executable and held against the project's own
# version and description. The program is built next to this test, which finds it there.
add_executable(win32_resources_tests tests/win32/resources_test.cpp)
target_link_libraries(win32_resources_tests PRIVATE restart_core win32_test_support version)
target_compile_definitions(win32_resources_tests PRIVATE
  RD_PROJECT_VERSION="${PROJECT_VERSION}"
  RD_PROJECT_DESCRIPTION="${PROJECT_DESCRIPTION}"
  RD_COPYRIGHT="${RD_COPYRIGHT}")
add_dependencies(win32_resources_tests RestartDomivane)

# One ctest entry per group, each under a fresh wineserver; ctest runs them one at a time.
function(rd_win32_test name target filter)
  add_test(NAME ${name} COMMAND ${target} --gtest_filter=${filter} --gtest_color=no)
  set_tests_properties(${name} PROPERTIES TIMEOUT 180 RUN_SERIAL TRUE)
endfunction()
rd_win32_test(win32.platform.commandline win32_platform_tests "CommandLine*")
rd_win32_test(win32.platform.start       win32_platform_tests "StartProgram*")
rd_win32_test(win32.platform.system      win32_platform_tests "SystemCalls*")
rd_win32_test(win32.platform.automation  win32_platform_tests "Automation*")
rd_win32_test(win32.waiter               win32_core_tests     "Waiter*")
rd_win32_test(win32.census               win32_core_tests     "Census*")
rd_win32_test(win32.winctl               win32_core_tests     "WindowControl*")
rd_win32_test(win32.resources            win32_resources_tests "VersionResource*:Manifest*")

# The executable must run on a bare Windows: system DLLs only, 32-bit, GUI subsystem.
if(NOT MSVC)
  find_program(RD_OBJDUMP NAMES ${CMAKE_OBJDUMP} objdump REQUIRED)
  add_test(NAME win32.executable.imports
           COMMAND ${CMAKE_COMMAND} -DEXE=$<TARGET_FILE:RestartDomivane> -DOBJDUMP=${RD_OBJDUMP}
                   -P ${CMAKE_SOURCE_DIR}/cmake/check-executable.cmake)
endif()

include(${CMAKE_SOURCE_DIR}/tests/e2e/e2e.cmake OPTIONAL)
include(${CMAKE_SOURCE_DIR}/cmake/package.cmake)
include(${CMAKE_SOURCE_DIR}/cmake/bench.cmake OPTIONAL)
