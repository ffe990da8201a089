# Linux on 64-bit Arm, with Debian's aarch64 cross compiler; its programs run
# here under qemu's user-mode emulator.
set(heartbeat_triplet aarch64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross-linux.cmake)

find_program(HEARTBEAT_QEMU qemu-aarch64)
if(HEARTBEAT_QEMU)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${HEARTBEAT_QEMU} -L /usr/${heartbeat_triplet})
endif()
