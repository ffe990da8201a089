# Windows on 64-bit x86, with Debian's mingw-w64 cross compiler, run here
# under wine.
set(heartbeat_triplet x86_64-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
