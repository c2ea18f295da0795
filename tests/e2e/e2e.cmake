# End-to-end runs of RestartDomivane.exe on the real system (under Wine when cross-compiled):
# a test server "Domivane.exe", a window decoy, a C:\Program.exe marker, and the driver.
set(rd_e2e_src ${CMAKE_CURRENT_LIST_DIR})
set(rd_e2e_bin ${CMAKE_BINARY_DIR}/tests/e2e)

add_library(e2e_common STATIC ${rd_e2e_src}/common/text.cpp)
target_include_directories(e2e_common PUBLIC ${rd_e2e_src} ${CMAKE_SOURCE_DIR}/tests/promised)
target_link_libraries(e2e_common PUBLIC rd_platform_win32 ole32 oleaut32 uuid shell32 user32 advapi32 kernel32)

# The fixtures and the driver share one folder: the driver finds them next to itself.
function(rd_e2e_program target output)
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${output} RUNTIME_OUTPUT_DIRECTORY ${rd_e2e_bin})
  target_link_libraries(${target} PRIVATE e2e_common)
endfunction()

add_executable(e2e_server WIN32 ${rd_e2e_src}/server/domivane_server.cpp)
rd_e2e_program(e2e_server Domivane)
add_executable(e2e_decoy_window WIN32 ${rd_e2e_src}/decoy/decoy_window.cpp)
rd_e2e_program(e2e_decoy_window DomivaneDecoy)
add_executable(e2e_program_marker WIN32 ${rd_e2e_src}/decoy/program_marker.cpp)
rd_e2e_program(e2e_program_marker Program)

add_library(e2e_lab STATIC ${rd_e2e_src}/lab/lab.cpp)
target_link_libraries(e2e_lab PUBLIC e2e_common)
add_executable(e2e_lab_tool ${rd_e2e_src}/lab/lab_main.cpp)
rd_e2e_program(e2e_lab_tool DomivaneLab)
target_link_libraries(e2e_lab_tool PRIVATE e2e_lab)
add_dependencies(e2e_lab_tool e2e_server e2e_program_marker)

add_executable(restart_e2e_tests ${rd_e2e_src}/restart_e2e_test.cpp)
rd_e2e_program(restart_e2e_tests restart_e2e_tests)
target_link_libraries(restart_e2e_tests PRIVATE e2e_lab GTest::gtest)
add_dependencies(restart_e2e_tests e2e_server e2e_decoy_window e2e_program_marker RestartDomivane)

# Under Wine the program is reached through the drive that maps the Unix root.
if(CMAKE_CROSSCOMPILING_EMULATOR)
  set(rd_e2e_restart "Z:$<TARGET_FILE:RestartDomivane>")
else()
  set(rd_e2e_restart "$<TARGET_FILE:RestartDomivane>")
endif()

# One ctest entry per case, each in a Wine prefix and wineserver of its own (scripts/wine-run),
# the longest first: a scenario added to the table in restart_e2e_test.cpp is an entry at once.
rd_discover_tests(restart_e2e_tests e2e.
  EXTRA_ARGS --restart=${rd_e2e_restart}
  PROPERTIES TIMEOUT 240 LABELS e2e COST 10)
