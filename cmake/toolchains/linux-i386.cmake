# Linux on 32-bit x86, with Debian's i686 cross compiler. Its programs run
# natively on an x86-64 machine that has the i386 C++ runtime (libstdc++6:i386).
set(heartbeat_triplet i686-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR i686)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross-linux.cmake)
