# Linux build: the simulated desktop and the tests that run on it.
find_package(GTest REQUIRED)
include(GoogleTest)

# The simulated desktop.
add_library(rd_platform_sim STATIC
  src/platform/sim/clock.cpp
  src/platform/sim/world.cpp
  src/platform/sim/faults.cpp
  src/platform/sim/fake_server.cpp
  src/platform/sim/fake_wmi.cpp
  src/platform/sim/sim_desktop.cpp
  src/platform/sim/sim_desktop_windows.cpp
  src/platform/sim/sim_desktop_processes.cpp
  src/platform/sim/sim_setup_platform.cpp
)
rd_layer_headers(rd_platform_sim platform/sim RECURSE)
target_link_libraries(rd_platform_sim PUBLIC rd_platform)

add_executable(sim_tests
  tests/sim/variant_test.cpp
  tests/sim/waiter_test.cpp
  tests/sim/census_test.cpp
  tests/sim/allowance_test.cpp
  tests/sim/restart_test.cpp
  tests/sim/winctl_test.cpp
  tests/sim/escalation_test.cpp
  tests/sim/unanswering_server_test.cpp
  tests/sim/sim_self_test.cpp
  tests/sim/one_server_test.cpp
  tests/sim/busy_server_test.cpp
  tests/sim/processes_test.cpp
  tests/sim/task_plan_test.cpp
  tests/sim/task_check_test.cpp
  tests/sim/companion_test.cpp
  tests/sim/job_test.cpp
)
target_link_libraries(sim_tests PRIVATE restart_core rd_setup rd_platform_sim GTest::gtest_main)
gtest_discover_tests(sim_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
include(${CMAKE_SOURCE_DIR}/cmake/bench.cmake OPTIONAL)

# The seeded soak: whole runs on generated desktops, each held to the program's promises.
# soak_tests runs a fixed block of seeds; soak_runner (scripts/soak.sh) any range on demand.
add_library(rd_soak STATIC tests/soak/scenario.cpp tests/soak/run_facts.cpp tests/soak/judge.cpp)
target_include_directories(rd_soak PUBLIC ${CMAKE_SOURCE_DIR}/tests/soak ${CMAKE_SOURCE_DIR}/tests/promised)
target_link_libraries(rd_soak PUBLIC restart_core rd_platform_sim)
add_executable(soak_runner tests/soak/soak_main.cpp)
target_link_libraries(soak_runner PRIVATE rd_soak)
add_executable(soak_tests tests/soak/soak_test.cpp)
target_link_libraries(soak_tests PRIVATE rd_soak GTest::gtest_main)
gtest_discover_tests(soak_tests TEST_PREFIX soak. DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)

# The release zip's README.txt is made from README.md's user part (cmake/readme-txt.cmake):
# made here as the package makes it, it must hold the nightly steps and the exit codes; and a
# README.txt gone stale in any of these ways must be refused.
set(rd_readme_check -DMD=${CMAKE_SOURCE_DIR}/README.md -DVERSION=${PROJECT_VERSION}
                    -P ${CMAKE_SOURCE_DIR}/cmake/check-readme-txt.cmake)
add_test(NAME package.readme_txt
         COMMAND ${CMAKE_COMMAND} -DGENERATE=ON -DTXT=${CMAKE_BINARY_DIR}/readme-check/README.txt ${rd_readme_check})
foreach(kind step_changed step_missing exit_changed exit_missing exit_order line_ends markup)
  add_test(NAME package.readme_txt.stale.${kind}
           COMMAND ${CMAKE_COMMAND} -DSTALE=${kind} -DTXT=${CMAKE_BINARY_DIR}/readme-check/${kind}/README.txt
                   ${rd_readme_check})
endforeach()
