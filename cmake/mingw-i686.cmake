# Cross build for 32-bit Windows with mingw-w64 (posix thread model); tests run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(RD_MINGW_PREFIX i686-w64-mingw32)
set(CMAKE_C_COMPILER ${RD_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${RD_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${RD_MINGW_PREFIX}-windres)
find_program(CMAKE_OBJDUMP ${RD_MINGW_PREFIX}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${RD_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The C and C++ runtimes go into every executable: the user's machine has none of their DLLs.
# Each function and object in a section of its own lets the linker leave out what nothing uses.
set(CMAKE_C_FLAGS_INIT "-ffunction-sections -fdata-sections")
set(CMAKE_CXX_FLAGS_INIT "-ffunction-sections -fdata-sections")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++ -Wl,--gc-sections")
set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT "-s")
# The program waits nearly all of its run: -O3's wider inlining and unrolling only make it larger.
set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "")
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "")

# Test executables run under Wine, each with a fresh wineserver of the build's own prefix.
get_filename_component(RD_WINE_RUN ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${RD_WINE_RUN})
