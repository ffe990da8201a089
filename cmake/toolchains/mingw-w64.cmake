# What the Windows toolchains share: Debian's mingw-w64 cross compilers named
# by the target triplet, and wine to run what they build. Set
# heartbeat_triplet and CMAKE_SYSTEM_PROCESSOR first.
#
# The posix-thread variant is the one whose C++ library has std::mutex, which
# GoogleTest needs; GoogleTest also builds C, so both compilers are named.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER ${heartbeat_triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${heartbeat_triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${heartbeat_triplet}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${heartbeat_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The C++ and GCC runtimes go into the program itself, so it starts on a
# clean Windows with none but the system's own DLLs: its C runtime is
# msvcrt.dll, which every Windows ships.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Windows programs run here under wine, started as a user starts them, with
# `wine`, whatever their word size.
find_program(HEARTBEAT_WINE wine)
if(HEARTBEAT_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${HEARTBEAT_WINE})
endif()
