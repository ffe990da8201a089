# Windows on 32-bit x86, with Debian's mingw-w64 cross compiler, run here
# under wine.
set(heartbeat_triplet i686-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR x86)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
