# Linux on 32-bit Arm with software floating point (ARMv5TE and later, Debian's
# armel), run here under qemu.
set(heartbeat_triplet arm-linux-gnueabi)
set(CMAKE_SYSTEM_PROCESSOR armv5tel)
set(heartbeat_qemu_cpu arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross-linux.cmake)
