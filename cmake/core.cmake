# The counting loop and its texts, shared by the program, its tests and the
# process tests' own build.
add_library(heartbeat_core INTERFACE)
target_include_directories(heartbeat_core INTERFACE ${CMAKE_CURRENT_LIST_DIR}/../heartbeat)
target_compile_features(heartbeat_core INTERFACE cxx_std_20)
