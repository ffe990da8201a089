# Linux on 64-bit little-endian MIPS (Debian's mips64el), run here under qemu.
# uname calls the CPU mips64 whatever its byte order.
set(heartbeat_triplet mips64el-linux-gnuabi64)
set(CMAKE_SYSTEM_PROCESSOR mips64)
set(heartbeat_qemu_cpu mips64el)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross-linux.cmake)
