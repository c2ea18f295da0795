# The benchmark programs (scripts/bench.sh turns them on); not part of the tests.
option(RD_BENCH "Build the benchmark programs" OFF)
if(NOT RD_BENCH)
  return()
endif()

set(rd_bench_src ${CMAKE_SOURCE_DIR}/bench)

if(WIN32)
  add_library(bench_support STATIC ${rd_bench_src}/win32/bench_support.cpp)
  target_link_libraries(bench_support PUBLIC rd_platform_win32 psapi)

  # Driver: census, waiter and child-process measurements; a console program that prints samples.
  add_executable(rd_bench ${rd_bench_src}/win32/bench_tool.cpp)
  target_link_libraries(rd_bench PRIVATE restart_core bench_support)
  if(NOT MSVC)
    target_link_options(rd_bench PRIVATE -municode)
  endif()

  # The program itself on a platform that reports its censuses.
  add_executable(RestartDomivaneProbe WIN32 ${rd_bench_src}/win32/restart_probe.cpp)
  target_link_libraries(RestartDomivaneProbe PRIVATE restart_core bench_support)

  # Empty programs of the same toolchain and flags: one for its size, one that reports; and the
  # C++ runtime's own weight.
  add_executable(bench_empty WIN32 ${rd_bench_src}/win32/empty.cpp)
  target_link_libraries(bench_empty PRIVATE rd_platform_win32)
  add_executable(bench_cxx_floor WIN32 ${rd_bench_src}/win32/cxx_floor.cpp)
  target_link_libraries(bench_cxx_floor PRIVATE rd_platform_win32)
  add_executable(bench_empty_probe WIN32 ${rd_bench_src}/win32/empty_probe.cpp)
  target_link_libraries(bench_empty_probe PRIVATE bench_support)
else()
  # The whole program on the simulated desktop, timed; and the report that gathers the samples.
  add_executable(bench_sim_run ${rd_bench_src}/linux/sim_run.cpp)
  target_link_libraries(bench_sim_run PRIVATE restart_core rd_platform_sim)
  add_executable(bench_report ${rd_bench_src}/linux/report.cpp)
endif()
