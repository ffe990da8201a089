# Linux on 64-bit Arm, with Debian's aarch64 cross compiler; its programs run
# here under qemu's user-mode emulator.
set(heartbeat_triplet aarch64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(heartbeat_qemu_cpu aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross-linux.cmake)
