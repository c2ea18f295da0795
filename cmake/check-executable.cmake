cmake_minimum_required(VERSION 3.20)
# cmake -DEXE=<file> -DOBJDUMP=<objdump> [-DCONSOLE=ON] -P check-executable.cmake
# Fails unless EXE is a 32-bit x86 executable of the GUI subsystem (the console one with
# CONSOLE) that imports nothing but system DLLs: a missing runtime DLL would show only as exit
# code 0xC0000135 on the user's machine.
execute_process(COMMAND ${OBJDUMP} -p ${EXE} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objdump failed on ${EXE}")
endif()

if(NOT dump MATCHES "file format pei-i386")
  message(FATAL_ERROR "${EXE} is not a PE32 i386 file")
endif()
if(CONSOLE)
  if(NOT dump MATCHES "Subsystem[ \t]+0*3[ \t]+\\(Windows CUI\\)")
    message(FATAL_ERROR "${EXE} is not a console-subsystem executable")
  endif()
elseif(NOT dump MATCHES "Subsystem[ \t]+0*2[ \t]+\\(Windows GUI\\)")
  message(FATAL_ERROR "${EXE} is not a GUI-subsystem executable")
endif()

set(system_dlls
  kernel32.dll user32.dll ole32.dll oleaut32.dll advapi32.dll msvcrt.dll gdi32.dll
  shell32.dll rpcrt4.dll combase.dll ntdll.dll wtsapi32.dll mpr.dll
)
string(REGEX MATCHALL "DLL Name: [^\r\n]+" imports "${dump}")
if(NOT imports)
  message(FATAL_ERROR "${EXE} imports nothing, which cannot be right")
endif()
foreach(line IN LISTS imports)
  string(REGEX REPLACE "DLL Name: " "" dll "${line}")
  string(STRIP "${dll}" dll)
  string(TOLOWER "${dll}" dll_lower)
  if(NOT dll_lower IN_LIST system_dlls)
    message(FATAL_ERROR "${EXE} imports ${dll}, which is not part of Windows")
  endif()
  message(STATUS "imports ${dll}")
endforeach()
