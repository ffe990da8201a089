# Linux on 64-bit Arm, with Debian's aarch64 cross compiler; its programs run
# here under qemu's user-mode emulator.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(HEARTBEAT_QEMU qemu-aarch64)
if(HEARTBEAT_QEMU)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${HEARTBEAT_QEMU} -L /usr/aarch64-linux-gnu)
endif()
