# Linux on 64-bit RISC-V, run here under qemu.
set(heartbeat_triplet riscv64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(heartbeat_qemu_cpu riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross-linux.cmake)
