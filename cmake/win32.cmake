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
target_link_libraries(rd_platform_win32 PUBLIC rd_platform ole32 oleaut32 uuid user32 advapi32 kernel32)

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

include(${CMAKE_SOURCE_DIR}/tests/win32/win32_tests.cmake)
include(${CMAKE_SOURCE_DIR}/cmake/package.cmake)
include(${CMAKE_SOURCE_DIR}/cmake/bench.cmake OPTIONAL)
