# Builds the process tests' program for this machine in BUILD, or finds it
# there already built and current: every cross configuration that names the
# same folder (the preset target names build/process-harness) shares one
# build of it. One at a time: a configuration that comes while another builds
# it waits, then finds it current.
#   cmake -DSOURCE=tests/process/harness -DBUILD=<folder> [-DWARNINGS_AS_ERRORS=ON]
#         [-DGOOGLETEST_SOURCES=<folder>] -P build_harness.cmake
cmake_minimum_required(VERSION 3.25)
file(MAKE_DIRECTORY ${BUILD})
file(LOCK ${BUILD}.lock GUARD PROCESS TIMEOUT 1800 RESULT_VARIABLE locked)
if(locked)
    message(FATAL_ERROR "could not take ${BUILD}.lock: ${locked}")
endif()
# Configured again only when asked for something else; make then rebuilds
# what changed, and nothing when nothing did.
set(asked -DCMAKE_BUILD_TYPE=Release -DCMAKE_COMPILE_WARNING_AS_ERROR=${WARNINGS_AS_ERRORS}
    -DHEARTBEAT_GOOGLETEST_SOURCES=${GOOGLETEST_SOURCES})
set(asked_before "")
if(EXISTS ${BUILD}/CMakeCache.txt AND EXISTS ${BUILD}/configured-with)
    file(READ ${BUILD}/configured-with asked_before)
endif()
if(NOT asked_before STREQUAL "${SOURCE} ${asked}")
    file(REMOVE ${BUILD}/configured-with)
    execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${BUILD} ${asked} RESULT_VARIABLE failed)
    if(failed)
        message(FATAL_ERROR "could not configure the process tests' program in ${BUILD}")
    endif()
    file(WRITE ${BUILD}/configured-with "${SOURCE} ${asked}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD} RESULT_VARIABLE failed)
if(failed)
    message(FATAL_ERROR "could not build the process tests' program in ${BUILD}")
endif()
