# What the Linux cross toolchains share: Debian's cross compilers named by the
# target triplet, and the target's own libraries and headers under
# /usr/TRIPLET. Set heartbeat_triplet and CMAKE_SYSTEM_PROCESSOR first.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${heartbeat_triplet}-gcc)
set(CMAKE_CXX_COMPILER ${heartbeat_triplet}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${heartbeat_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
