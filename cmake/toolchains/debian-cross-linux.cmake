# What the Linux cross toolchains share: Debian's cross compilers named by the
# target triplet, the target's own libraries and headers under /usr/TRIPLET,
# and, for a CPU other than this machine's, qemu's user-mode emulator to run
# what they build. Set heartbeat_triplet and CMAKE_SYSTEM_PROCESSOR first,
# and heartbeat_qemu_cpu (qemu-CPU) where the programs run under qemu.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${heartbeat_triplet}-gcc)
set(CMAKE_CXX_COMPILER ${heartbeat_triplet}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${heartbeat_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

if(DEFINED heartbeat_qemu_cpu)
    # -L: the target's dynamic loader and libraries come from Debian's cross
    # packages, not from this machine's root.
    find_program(HEARTBEAT_QEMU qemu-${heartbeat_qemu_cpu})
    if(HEARTBEAT_QEMU)
        set(CMAKE_CROSSCOMPILING_EMULATOR ${HEARTBEAT_QEMU} -L /usr/${heartbeat_triplet})
    endif()
endif()
