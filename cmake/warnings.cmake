# Warnings for every target of ours, as an interface target to link.
# Warnings become errors with CMAKE_COMPILE_WARNING_AS_ERROR (set by the ci
# presets), so a developer's build never stops on a new compiler's opinion.
add_library(heartbeat_warnings INTERFACE)
target_compile_options(heartbeat_warnings INTERFACE
    $<$<CXX_COMPILER_ID:GNU,Clang,AppleClang>:
        -Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Wshadow
        -Wold-style-cast -Wnon-virtual-dtor -Wcast-align>
    $<$<CXX_COMPILER_ID:MSVC>:/W4 /permissive->)
