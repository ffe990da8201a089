# Windows on 32-bit x86, with Debian's mingw-w64 cross compiler. The
# posix-thread variant is the one whose C++ library has std::mutex, which
# GoogleTest needs; GoogleTest also builds C, so both compilers are named.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)
set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The C and C++ runtimes go into the program itself, so it starts on a clean
# Windows with none but the system's own DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Windows programs run here under wine.
find_program(HEARTBEAT_WINE wine)
if(HEARTBEAT_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${HEARTBEAT_WINE})
endif()
