# The toolchain of one target of targets.tsv, named by HEARTBEAT_TARGET (the
# preset `target` sets it from the environment): its row names the
# compilers, the system and processor, and what runs the programs here.
# Adding a target is adding a row; nothing here names one.
#
# try_compile's projects read this file again and see only the variables
# handed on to them, so the target's name is handed on, with the
# environment's as the fallback.
if(NOT HEARTBEAT_TARGET)
    set(HEARTBEAT_TARGET "$ENV{HEARTBEAT_TARGET}")
endif()
if(NOT "HEARTBEAT_TARGET" IN_LIST CMAKE_TRY_COMPILE_PLATFORM_VARIABLES)
    list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES HEARTBEAT_TARGET)
endif()

# The row, each cell as heartbeat_COLUMN.
include(${CMAKE_CURRENT_LIST_DIR}/targets.cmake)
heartbeat_target_row(target "${HEARTBEAT_TARGET}")
if(NOT DEFINED heartbeat_triplet)
    list(JOIN heartbeat_targets " " known)
    message(FATAL_ERROR "HEARTBEAT_TARGET is '${HEARTBEAT_TARGET}', which is no target of targets.tsv; "
        "name one of: ${known} (HEARTBEAT_TARGET=linux-arm64 cmake --workflow --preset target)")
endif()

if(heartbeat_triplet MATCHES "-mingw32$")
    # Windows, with Debian's mingw-w64 cross compilers. The posix-thread
    # variant is the one whose C++ library has std::mutex, which GoogleTest
    # needs; GoogleTest also builds C, so both compilers are named.
    set(CMAKE_SYSTEM_NAME Windows)
    set(CMAKE_C_COMPILER ${heartbeat_triplet}-gcc-posix)
    set(CMAKE_CXX_COMPILER ${heartbeat_triplet}-g++-posix)
    set(CMAKE_RC_COMPILER ${heartbeat_triplet}-windres)
    # The C++ and GCC runtimes go into the program itself, so it starts on a
    # clean Windows with none but the system's own DLLs: its C runtime is
    # msvcrt.dll, which every Windows ships.
    set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
elseif(heartbeat_runs STREQUAL "native" AND heartbeat_processor STREQUAL CMAKE_HOST_SYSTEM_PROCESSOR)
    # This machine's own CPU: the compiler alone, and no system name, so that
    # the build is no cross build. The process tests' program, the
    # write-fault library, the benchmark and the README's examples are built
    # and run here only in a native build.
    set(CMAKE_C_COMPILER ${heartbeat_triplet}-gcc)
    set(CMAKE_CXX_COMPILER ${heartbeat_triplet}-g++)
    return()
else()
    # Linux, with Debian's cross compilers named by the triplet.
    set(CMAKE_SYSTEM_NAME Linux)
    set(CMAKE_C_COMPILER ${heartbeat_triplet}-gcc)
    set(CMAKE_CXX_COMPILER ${heartbeat_triplet}-g++)
endif()
set(CMAKE_SYSTEM_PROCESSOR ${heartbeat_processor})
# The target's own libraries and headers are under /usr/TRIPLET.
set(CMAKE_FIND_ROOT_PATH /usr/${heartbeat_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# What runs the target's programs here, decided once: heartbeat_runner, the
# command the tests and checks start a program through (empty natively),
# and CMAKE_CROSSCOMPILING_EMULATOR, the one a user would start it with,
# which CMake itself uses. Under qemu the two are one: qemu's program for
# the CPU with -L, so that the target's dynamic loader and libraries come
# from Debian's cross packages, not from this machine's root. Under wine the
# user's is `wine`, the tests' wine's loader for the word size (targets.tsv
# says why), and heartbeat_wine_environment the environment every program
# under wine is given, but for WINEPREFIX, which each use names
# (cmake/wine_environment.txt, which machinery/targets.py reads for scripts/bench).
set(heartbeat_runner)
set(heartbeat_wine_environment)
if(heartbeat_runs STREQUAL "qemu")
    find_program(HEARTBEAT_QEMU ${heartbeat_qemu})
    if(HEARTBEAT_QEMU)
        set(CMAKE_CROSSCOMPILING_EMULATOR ${HEARTBEAT_QEMU} -L /usr/${heartbeat_triplet})
        set(heartbeat_runner ${CMAKE_CROSSCOMPILING_EMULATOR})
    endif()
elseif(heartbeat_runs STREQUAL "wine")
    file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/wine_environment.txt heartbeat_wine_environment REGEX "^[^#]")
    find_program(HEARTBEAT_WINE wine)
    if(HEARTBEAT_WINE)
        if(NOT EXISTS ${heartbeat_wine})
            message(FATAL_ERROR "wine is here (${HEARTBEAT_WINE}) but not its loader ${heartbeat_wine} "
                "that targets.tsv names for ${HEARTBEAT_TARGET}: install the packages of its row")
        endif()
        set(CMAKE_CROSSCOMPILING_EMULATOR ${HEARTBEAT_WINE})
        set(heartbeat_runner ${heartbeat_wine})
    endif()
endif()
