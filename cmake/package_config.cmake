# Read by cpack once per package kind (CPACK_GENERATOR): what goes in the
# package, and the time its files carry.

# Every file in the packages carries the time of the commit packaged, so the
# same commit gives the same bytes whenever and wherever it is packaged: the
# machinery's one answer (machinery/version.py's source_date_epoch), never
# the time of packaging.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
    execute_process(COMMAND python3 -c "from machinery.version import source_date_epoch; print(source_date_epoch())"
        WORKING_DIRECTORY ${CPACK_HEARTBEAT_SOURCE_DIR}
        OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
    if(failed OR NOT epoch MATCHES "^[0-9]+$")
        message(FATAL_ERROR "no time for the packages' files: machinery/version.py's source_date_epoch gave '${epoch}'")
    endif()
    set(ENV{SOURCE_DATE_EPOCH} ${epoch})
endif()

if(CPACK_GENERATOR STREQUAL "TGZ")
    # Unpacked anywhere: the static program, the README, the licence and
    # the manual page.
    set(CPACK_PACKAGING_INSTALL_PREFIX /)
    set(build ${CPACK_HEARTBEAT_BUILD_DIR})
    set(CPACK_INSTALL_CMAKE_PROJECTS ${build} heartbeat static / ${build} heartbeat docs /)
endif()
