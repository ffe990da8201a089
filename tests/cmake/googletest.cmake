# GoogleTest: the machine's own build for the machine's own programs; built
# from Debian's sources (package googletest) for any other target.
if(NOT CMAKE_CROSSCOMPILING)
    find_package(GTest REQUIRED)
    return()
endif()

set(HEARTBEAT_GOOGLETEST_SOURCES /usr/src/googletest CACHE PATH
    "GoogleTest sources, built for the target when cross-compiling")
if(NOT EXISTS ${HEARTBEAT_GOOGLETEST_SOURCES}/CMakeLists.txt)
    message(FATAL_ERROR "No GoogleTest sources in ${HEARTBEAT_GOOGLETEST_SOURCES} "
        "(apt-get install googletest, or set HEARTBEAT_GOOGLETEST_SOURCES)")
endif()
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${HEARTBEAT_GOOGLETEST_SOURCES} googletest EXCLUDE_FROM_ALL SYSTEM)
if(NOT TARGET GTest::gtest_main)
    add_library(GTest::gtest_main ALIAS gtest_main)
endif()
