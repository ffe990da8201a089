# cpack: a .tar.gz on Linux, a .zip on Windows, each carrying the licence
# and the README's part for users. The .tar.gz holds the static program,
# which runs on any Linux of its processor; the .zip holds the program with
# README.txt and LICENSE.txt beside it. scripts/package makes them, byte for
# byte the same from the same commit; Debian's package is made by debian/
# from the same sources.
set(CPACK_PACKAGE_NAME cpu-heartbeat)
set(CPACK_PACKAGE_VENDOR "the heartbeat authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${PROJECT_DESCRIPTION})
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_HEARTBEAT_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_HEARTBEAT_BUILD_DIR ${PROJECT_BINARY_DIR})
set(CPACK_HEARTBEAT_STRIP ${CMAKE_STRIP})
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/package_config.cmake)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/package_staging.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/package_archives.cmake)
# Directories in the packages are 0755 whatever the umask of the build.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
if(WIN32 AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # The PE header's link time would differ on every build.
    target_link_options(heartbeat PRIVATE LINKER:--no-insert-timestamp)
endif()

if(NOT WIN32)
    install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT docs)
    # The tarball's program is the static one.
    install(TARGETS heartbeat_static RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        COMPONENT static EXCLUDE_FROM_ALL)
endif()

# Package names carry the target, not the machine that built them: the row
# of targets.tsv the build was made for (HEARTBEAT_TARGET, cmake/toolchain.cmake).
# A build outside the table takes the name of the row whose compiler it
# used (heartbeat_compiler_row, cmake/targets.cmake). Where no row has that
# compiler, the archive is named for the system and processor alone, a name
# no release file has.
if(WIN32)
    set(CPACK_GENERATOR ZIP)
else()
    set(CPACK_GENERATOR TGZ)
endif()
if(NOT heartbeat_triplet)
    include(cmake/targets.cmake)
    heartbeat_compiler_row(${CMAKE_CXX_COMPILER})
    if(NOT heartbeat_target)
        string(TOLOWER ${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR} heartbeat_target)
        message(STATUS "No target of targets.tsv has this build's compiler (${heartbeat_machine}): "
            "its archive is named ${heartbeat_target}")
    endif()
endif()
set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-${heartbeat_target})
set(CPACK_ARCHIVE_FILE_NAME ${CPACK_PACKAGE_FILE_NAME})
# Where cpack leaves the archive: the ctest test archive_made makes it there
# and scripts/package ships it from there, asking CPackConfig.cmake
# (machinery/handoffs.py's build_archive).
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
# The archive cpack makes, by that one name: the tests that check it and
# run the README's lines from it take it from here.
if(WIN32)
    set(heartbeat_archive ${CPACK_PACKAGE_DIRECTORY}/${CPACK_PACKAGE_FILE_NAME}.zip)
else()
    set(heartbeat_archive ${CPACK_PACKAGE_DIRECTORY}/${CPACK_PACKAGE_FILE_NAME}.tar.gz)
endif()
include(CPack)
