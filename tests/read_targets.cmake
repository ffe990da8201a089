# The CMake reader of targets.tsv (cmake/toolchain.cmake) as a script, for
# tests/targets_readers.py: it prints the row's triplet, what runs its
# programs here (heartbeat_runner) and wine's environment
# (heartbeat_wine_environment), each a CMake list, or fails.
#   cmake -DHEARTBEAT_TARGET=T [-DHEARTBEAT_TARGETS_TABLE=FILE] -P read_targets.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/toolchain.cmake)
message("triplet ${heartbeat_triplet}")
message("runner ${heartbeat_runner}")
message("wine_environment ${heartbeat_wine_environment}")
