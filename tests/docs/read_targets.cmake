# The CMake reader of targets.tsv (cmake/targets.cmake) as a script, for
# test_targets_readers.py: it prints the row's triplet, what runs its
# programs here (heartbeat_runner) and wine's environment
# (heartbeat_wine_environment), each a CMake list, as cmake/toolchain.cmake
# reads them, or fails; given COMPILER, the target whose row a build
# outside the table with that compiler is named for (heartbeat_compiler_row),
# or "none".
#   cmake -DHEARTBEAT_TARGET=T [-DHEARTBEAT_TARGETS_TABLE=FILE] -P read_targets.cmake
#   cmake -DCOMPILER=C -P read_targets.cmake
cmake_minimum_required(VERSION 3.25)
if(COMPILER)
    include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/targets.cmake)
    heartbeat_compiler_row(${COMPILER})
    if(heartbeat_target)
        message("target ${heartbeat_target}")
    else()
        message("target none")
    endif()
    return()
endif()
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/toolchain.cmake)
message("triplet ${heartbeat_triplet}")
message("runner ${heartbeat_runner}")
message("wine_environment ${heartbeat_wine_environment}")
