# The counting loop and its texts, shared by the program, its tests and the
# process tests' own build.
add_library(heartbeat_core INTERFACE)
target_include_directories(heartbeat_core INTERFACE ${CMAKE_CURRENT_LIST_DIR}/../heartbeat)
target_compile_features(heartbeat_core INTERFACE cxx_std_20)

# The progress line's text as the program spells it, read once from its
# header for the stand-ins that must write the program's lines (tests/,
# bench/); a change to the header configures the build again.
set(heartbeat_header ${CMAKE_CURRENT_LIST_DIR}/../heartbeat/heartbeat.hpp)
file(STRINGS ${heartbeat_header} heartbeat_progress_text
    REGEX "^inline constexpr std::string_view progress_text = \"[^\"]*\";$")
string(REGEX REPLACE "^[^\"]*\"([^\"]*)\".*$" "\\1" heartbeat_progress_text "${heartbeat_progress_text}")
if(heartbeat_progress_text STREQUAL "")
    message(FATAL_ERROR "${heartbeat_header} spells no progress_text as one line: inline constexpr std::string_view progress_text = \"...\";")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${heartbeat_header})
