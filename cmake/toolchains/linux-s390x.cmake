# Linux on IBM Z (64-bit, big-endian), run here under qemu.
set(heartbeat_triplet s390x-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(heartbeat_qemu_cpu s390x)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross-linux.cmake)
