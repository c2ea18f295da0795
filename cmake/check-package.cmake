# Checks what the release zip holds: exactly the package's files at the top level, the text
# files with Windows line ends only (the scripts also in plain ASCII, whatever the code page
# that reads them). The zip is ZIP, or made by CPack from the build tree BUILD; WORK is a
# scratch folder, removed at the end.
#   cmake -DZIP=<zip> -DWORK=<folder> -P check-package.cmake
#   cmake -DCPACK=<cpack> -DBUILD=<tree> -DWORK=<folder> -P check-package.cmake
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/files)
if(NOT ZIP)
  execute_process(COMMAND ${CPACK} --config ${BUILD}/CPackConfig.cmake -B ${WORK}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cpack failed:\n${out}")
  endif()
  file(GLOB ZIP ${WORK}/*.zip)
  list(LENGTH ZIP count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "expected one zip in ${WORK}, found: ${ZIP}")
  endif()
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${ZIP} WORKING_DIRECTORY ${WORK}/files RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cannot unpack ${ZIP}")
endif()

file(GLOB_RECURSE listing RELATIVE ${WORK}/files ${WORK}/files/*)
list(SORT listing)
set(expected LICENSE.txt README.txt RestartDomivane.exe RestartDomivaneTask.exe check.cmd schedule.cmd
             unschedule.cmd)
if(NOT listing STREQUAL expected)
  message(FATAL_ERROR "the zip holds ${listing}\nexpected ${expected}")
endif()

foreach(f LICENSE.txt README.txt schedule.cmd check.cmd unschedule.cmd)
  file(READ ${WORK}/files/${f} hex HEX)
  # Every byte as two hex digits: a line feed not after a carriage return, a carriage return
  # not before a line feed, or a text not ending in a line end is a fault.
  string(REGEX MATCHALL "[0-9a-f][0-9a-f]" bytes "${hex}")
  set(previous "")
  set(faults 0)
  set(high 0)
  foreach(b IN LISTS bytes)
    if(b STREQUAL "0a" AND NOT previous STREQUAL "0d")
      math(EXPR faults "${faults} + 1")
    elseif(previous STREQUAL "0d" AND NOT b STREQUAL "0a")
      math(EXPR faults "${faults} + 1")
    endif()
    if(b MATCHES "^[89a-f]")
      math(EXPR high "${high} + 1")
    endif()
    set(previous ${b})
  endforeach()
  if(NOT faults EQUAL 0 OR NOT previous STREQUAL "0a")
    message(FATAL_ERROR "${f} in the zip has line ends other than CR LF (${faults} found)")
  endif()
  if(f MATCHES "\\.cmd$" AND NOT high EQUAL 0)
    message(FATAL_ERROR "${f} in the zip has ${high} bytes outside ASCII")
  endif()
  message(STATUS "${f}: CR LF line ends")
endforeach()
file(REMOVE_RECURSE ${WORK})
