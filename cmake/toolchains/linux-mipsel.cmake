# Linux on 32-bit little-endian MIPS (Debian's mipsel), run here under qemu.
# uname calls the CPU mips whatever its byte order.
set(heartbeat_triplet mipsel-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR mips)
set(heartbeat_qemu_cpu mipsel)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross-linux.cmake)
