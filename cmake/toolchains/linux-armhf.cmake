# Linux on 32-bit Arm with hardware floating point (ARMv7, Debian's armhf),
# run here under qemu.
set(heartbeat_triplet arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(heartbeat_qemu_cpu arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross-linux.cmake)
