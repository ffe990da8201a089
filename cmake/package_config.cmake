# Read by cpack once per package kind (CPACK_GENERATOR): what goes in which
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

set(build ${CPACK_HEARTBEAT_BUILD_DIR})
if(CPACK_GENERATOR STREQUAL "DEB")
    # Installed under /usr: the dynamic program, and the copyright file and
    # changelog Debian's policy asks for.
    set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
    # Read here rather than through the CPack configuration, which would
    # mangle its quotes.
    file(READ ${CPACK_HEARTBEAT_SOURCE_DIR}/packaging/description CPACK_DEBIAN_PACKAGE_DESCRIPTION)
    # The oldest C library that has every symbol version the program asks
    # for, as dpkg-shlibdeps would say: older ones must not install it.
    execute_process(COMMAND ${CPACK_HEARTBEAT_READELF} --version-info --wide ${build}/heartbeat
        OUTPUT_VARIABLE versions)
    string(REGEX MATCHALL "GLIBC_[0-9]+(\\.[0-9]+)+" versions "${versions}")
    set(newest 0)
    foreach(version IN LISTS versions)
        string(REPLACE "GLIBC_" "" version ${version})
        if(version VERSION_GREATER newest)
            set(newest ${version})
        endif()
    endforeach()
    if(newest)
        set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= ${newest})")
    endif()
    set(CPACK_INSTALL_CMAKE_PROJECTS ${build} heartbeat program / ${build} heartbeat docs /
        ${build} heartbeat debian /)
elseif(CPACK_GENERATOR STREQUAL "TGZ")
    # Unpacked anywhere: the static program and the licence.
    set(CPACK_PACKAGING_INSTALL_PREFIX /)
    set(CPACK_INSTALL_CMAKE_PROJECTS ${build} heartbeat static / ${build} heartbeat docs /)
endif()
