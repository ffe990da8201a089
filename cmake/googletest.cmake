# GoogleTest, which only the tests need: the machine's own build (package
# libgtest-dev) for programs that run on this machine, else built here from
# Debian's sources (package googletest), which is also the one way to have it
# for another target. Sets heartbeat_googletest to "package", "sources" or
# "" when there is neither; heartbeat_use_googletest() then makes the
# GTest::gtest and GTest::gtest_main targets.
set(HEARTBEAT_GOOGLETEST_SOURCES /usr/src/googletest CACHE PATH
    "GoogleTest sources, built here when the machine has no GoogleTest of its own for the target")
set(heartbeat_googletest "")
if(NOT CMAKE_CROSSCOMPILING)
    find_package(GTest QUIET)
    if(GTest_FOUND)
        set(heartbeat_googletest package)
    endif()
endif()
if(NOT heartbeat_googletest AND EXISTS ${HEARTBEAT_GOOGLETEST_SOURCES}/CMakeLists.txt)
    set(heartbeat_googletest sources)
endif()
set(heartbeat_googletest_hint "apt-get install googletest")

macro(heartbeat_use_googletest)
    if(NOT heartbeat_googletest)
        message(FATAL_ERROR "The tests need GoogleTest, and there is none in ${HEARTBEAT_GOOGLETEST_SOURCES}: "
            "${heartbeat_googletest_hint} (or set HEARTBEAT_GOOGLETEST_SOURCES, or -DBUILD_TESTING=OFF)")
    endif()
    if(heartbeat_googletest STREQUAL "sources" AND NOT TARGET GTest::gtest)
        set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
        set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
        add_subdirectory(${HEARTBEAT_GOOGLETEST_SOURCES} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
    endif()
endmacro()
