# Whether to build the tests, which need GoogleTest. Asked for explicitly
# (the test presets, -DBUILD_TESTING=ON), they are built or configure stops
# and names the package to install. Not asked for, they are built where
# GoogleTest can be had and otherwise the program is built alone; that
# choice is made again at every configure, so installing GoogleTest later
# turns them on.
include(${CMAKE_CURRENT_LIST_DIR}/googletest.cmake)

if(BUILD_TESTING)
    set(heartbeat_testing_now ON)
else()
    set(heartbeat_testing_now OFF)
endif()
if(DEFINED CACHE{BUILD_TESTING} AND NOT "${heartbeat_testing_now}" STREQUAL "${heartbeat_testing_chosen}")
    # The caller's choice, kept from now on.
    unset(heartbeat_testing_chosen CACHE)
elseif(NOT DEFINED CACHE{BUILD_TESTING} OR DEFINED CACHE{heartbeat_testing_chosen})
    if(heartbeat_googletest)
        set(heartbeat_testing_chosen ON CACHE INTERNAL "")
    else()
        set(heartbeat_testing_chosen OFF CACHE INTERNAL "")
        message(STATUS "Tests are off: no GoogleTest here (${heartbeat_googletest_hint} turns them on)")
    endif()
    set(BUILD_TESTING ${heartbeat_testing_chosen} CACHE BOOL "Build the tests" FORCE)
endif()

include(CTest)
if(BUILD_TESTING)
    heartbeat_use_googletest()
endif()
