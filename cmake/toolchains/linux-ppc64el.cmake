# Linux on 64-bit little-endian POWER (POWER8 and later, Debian's ppc64el),
# run here under qemu.
set(heartbeat_triplet powerpc64le-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR ppc64le)
set(heartbeat_qemu_cpu ppc64le)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross-linux.cmake)
