# The tests that run on the real system (under Wine when cross-compiled): the Win32 test
# programs here, the end-to-end runs in tests/e2e.
#
# Every test is registered by asking its program for its list (gtest_discover_tests, after
# each link): a test or suite added to a source file is a ctest entry at the next build,
# with nothing else to name. Each entry runs alone in its own process; under Wine each
# process also has a prefix, a wineserver and a display of its own (scripts/wine-run), so
# ctest may run them side by side.
include(GoogleTest)

if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
  # Tied to this build tree, so that the tests use its own Wine prefix whatever the caller's
  # environment holds. Set before the test programs: each takes it when it is created.
  list(GET CMAKE_CROSSCOMPILING_EMULATOR 0 rd_emulator)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${rd_emulator};--build-dir;${CMAKE_BINARY_DIR}")
  # The template prefix that every run copies; made while the rest builds (wineboot is slow),
  # at once when it is ready.
  add_custom_target(wine_template ALL COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} --prepare VERBATIM)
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

# Registers every test of a test program as a ctest entry named <prefix><Suite>.<Test>, a
# parameterised one by its parameter's name or number (never its bytes). Listing a program
# under Wine starts it in a fresh prefix copy too, waiting for the template the first time:
# hence the long discovery timeout.
function(rd_discover_tests target prefix)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "EXTRA_ARGS;PROPERTIES")
  gtest_discover_tests(${target}
    TEST_PREFIX ${prefix}
    EXTRA_ARGS --gtest_color=no ${arg_EXTRA_ARGS}
    DISCOVERY_TIMEOUT 600
    NO_PRETTY_VALUES
    PROPERTIES ${arg_PROPERTIES})
endfunction()

# Test support shared by the Win32 test programs: the entry that also serves as the child
# process the tests start, and small owners for what the tests create.
add_library(win32_test_support STATIC
  ${CMAKE_CURRENT_LIST_DIR}/test_main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_support.cpp
)
target_link_libraries(win32_test_support PUBLIC rd_platform_win32 GTest::gtest)

add_executable(win32_platform_tests
  ${CMAKE_CURRENT_LIST_DIR}/platform_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/automation_test.cpp
)
target_link_libraries(win32_platform_tests PRIVATE win32_test_support)

add_executable(win32_core_tests
  ${CMAKE_CURRENT_LIST_DIR}/waiter_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/census_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/winctl_test.cpp
)
target_link_libraries(win32_core_tests PRIVATE restart_core win32_test_support)

# The resources, read back from the built executable and held against the project's own
# version and description. The program is built next to this test, which finds it there.
add_executable(win32_resources_tests ${CMAKE_CURRENT_LIST_DIR}/resources_test.cpp)
target_link_libraries(win32_resources_tests PRIVATE restart_core win32_test_support version)
target_compile_definitions(win32_resources_tests PRIVATE
  RD_PROJECT_VERSION="${PROJECT_VERSION}"
  RD_PROJECT_DESCRIPTION="${PROJECT_DESCRIPTION}"
  RD_COPYRIGHT="${RD_COPYRIGHT}")
add_dependencies(win32_resources_tests RestartDomivane)

# The nightly task of the release package: its scripts and the companion run from a folder of
# their own, with the files the zip holds beside them (package/, next to this test program).
add_executable(win32_task_tests ${CMAKE_CURRENT_LIST_DIR}/task_test.cpp)
target_link_libraries(win32_task_tests PRIVATE rd_setup win32_test_support taskschd)
add_dependencies(win32_task_tests RestartDomivane RestartDomivaneTask)
get_property(rd_multi_config GLOBAL PROPERTY GENERATOR_IS_MULTI_CONFIG)
if(rd_multi_config)
  # Single-configuration trees have package/ beside their programs already.
  add_custom_command(TARGET win32_task_tests POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${CMAKE_BINARY_DIR}/package $<TARGET_FILE_DIR:win32_task_tests>/package)
endif()

foreach(t win32_platform_tests win32_core_tests win32_resources_tests win32_task_tests)
  rd_discover_tests(${t} win32. PROPERTIES TIMEOUT 180)
endforeach()

# The executables must run on a bare Windows: system DLLs only, 32-bit; the program of the GUI
# subsystem, the companion of the console one.
if(NOT MSVC)
  find_program(RD_OBJDUMP NAMES ${CMAKE_OBJDUMP} objdump REQUIRED)
  add_test(NAME win32.executable.imports
           COMMAND ${CMAKE_COMMAND} -DEXE=$<TARGET_FILE:RestartDomivane> -DOBJDUMP=${RD_OBJDUMP}
                   -P ${CMAKE_SOURCE_DIR}/cmake/check-executable.cmake)
  add_test(NAME win32.executable.companion_imports
           COMMAND ${CMAKE_COMMAND} -DEXE=$<TARGET_FILE:RestartDomivaneTask> -DOBJDUMP=${RD_OBJDUMP} -DCONSOLE=ON
                   -P ${CMAKE_SOURCE_DIR}/cmake/check-executable.cmake)
endif()

# The zip as CPack makes it from this tree: exactly the package's files, the text ones with
# Windows line ends.
add_test(NAME win32.package.zip
         COMMAND ${CMAKE_COMMAND} -DCPACK=${CMAKE_CPACK_COMMAND} -DBUILD=${CMAKE_BINARY_DIR} -DWORK=${CMAKE_BINARY_DIR}/package-check
                 -P ${CMAKE_SOURCE_DIR}/cmake/check-package.cmake)
# The README.txt the zip takes holds README.md's nightly steps and exit codes (it is made from
# README.md's user part at configure time).
add_test(NAME win32.package.readme_txt
         COMMAND ${CMAKE_COMMAND} -DMD=${CMAKE_SOURCE_DIR}/README.md -DTXT=${CMAKE_BINARY_DIR}/package/README.txt
                 -DVERSION=${PROJECT_VERSION} -P ${CMAKE_SOURCE_DIR}/cmake/check-readme-txt.cmake)

include(${CMAKE_SOURCE_DIR}/tests/e2e/e2e.cmake)
