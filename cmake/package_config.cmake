# Read by cpack once per package kind (CPACK_GENERATOR): what goes in the
# package, and the time its files carry.

# Every file in the packages carries the time of the commit packaged, so the
# same commit gives the same bytes whenever and wherever it is packaged.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
    execute_process(COMMAND git -C ${CPACK_HEARTBEAT_SOURCE_DIR} log -1 --format=%ct
        OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
    if(NOT failed AND epoch MATCHES "^[0-9]+$")
        set(ENV{SOURCE_DATE_EPOCH} ${epoch})
    endif()
endif()

if(CPACK_GENERATOR STREQUAL "TGZ")
    # Unpacked anywhere: the static program, the README, the licence and
    # the manual page.
    set(CPACK_PACKAGING_INSTALL_PREFIX /)
    set(build ${CPACK_HEARTBEAT_BUILD_DIR})
    set(CPACK_INSTALL_CMAKE_PROJECTS ${build} heartbeat static / ${build} heartbeat docs /)
endif()
