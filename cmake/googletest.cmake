# GoogleTest, which only the tests need: the machine's own build (package
# libgtest-dev) for programs that run on this machine, else built here from
# Debian's sources (package googletest), which is also the one way to have it
# for another target. Makes the GTest::gtest and GTest::gtest_main targets, or
# stops and says what to install: tests asked for are never left out.
set(HEARTBEAT_GOOGLETEST_SOURCES /usr/src/googletest CACHE PATH
    "GoogleTest sources, built here when the machine has no GoogleTest of its own for the target")
if(NOT CMAKE_CROSSCOMPILING)
    find_package(GTest QUIET)
endif()
if(NOT GTest_FOUND AND NOT TARGET GTest::gtest)
    if(NOT EXISTS ${HEARTBEAT_GOOGLETEST_SOURCES}/CMakeLists.txt)
        message(FATAL_ERROR "The tests need GoogleTest, and there is none in ${HEARTBEAT_GOOGLETEST_SOURCES}: "
            "apt-get install googletest (or set HEARTBEAT_GOOGLETEST_SOURCES, or -DBUILD_TESTING=OFF)")
    endif()
    set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(${HEARTBEAT_GOOGLETEST_SOURCES} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
endif()
include(GoogleTest)
