# cpack: a .deb and a .tar.gz on Linux, a .zip on Windows. Each carries the
# licence and the README's part for users. The .deb is a Debian package by
# Debian's rules: the dynamic program, the licence as a machine-readable
# copyright file, the changelog and the manual page compressed as Debian
# does. The .tar.gz holds the static program, which runs on any Linux of its
# processor. The .zip holds the program with README.txt and LICENSE.txt
# beside it. scripts/package makes all of them, byte for byte the same from
# the same commit.
set(CPACK_PACKAGE_NAME cpu-heartbeat)
set(CPACK_DEBIAN_PACKAGE_NAME heartbeat)
set(CPACK_PACKAGE_VENDOR "the heartbeat authors")
# The address the project's commits are made with, and no person's: a
# maintainer needs a name and a mail host that is a well-formed domain name.
set(CPACK_PACKAGE_CONTACT "heartbeat maintainers <maintainers@users.noreply.c-seed-525fb13f.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${PROJECT_DESCRIPTION})
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_HEARTBEAT_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_HEARTBEAT_BUILD_DIR ${PROJECT_BINARY_DIR})
set(CPACK_HEARTBEAT_STRIP ${CMAKE_STRIP})
set(CPACK_HEARTBEAT_AR ${CMAKE_AR})
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/package_config.cmake)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/package_staging.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/package_archives.cmake)
# Directories in the packages are 0755 whatever the umask of the build.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# No build folder in the programs: two builds of one commit in different
# folders give the same bytes.
foreach(program IN LISTS heartbeat_programs)
    target_compile_options(${program} PRIVATE $<$<CXX_COMPILER_ID:GNU,Clang>:
        -ffile-prefix-map=${PROJECT_SOURCE_DIR}=. -ffile-prefix-map=${PROJECT_BINARY_DIR}=.>)
endforeach()
if(WIN32 AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # The PE header's link time would differ on every build.
    target_link_options(heartbeat PRIVATE LINKER:--no-insert-timestamp)
endif()

# The README a package carries is README.md down to its build and test
# sections: someone holding a package needs how to install, check, use and
# remove it, not how to build it from a clone. Made again at each configure
# that follows an edit of README.md.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS README.md LICENSE)
file(READ ${PROJECT_SOURCE_DIR}/README.md readme)
string(FIND "${readme}" "\n## Build and run\n" end)
if(end LESS 0)
    message(FATAL_ERROR "README.md has no '## Build and run' heading, where its part for users ends")
endif()
string(SUBSTRING "${readme}" 0 ${end} readme)
string(APPEND readme "\n")

if(WIN32)
    # Unpacked and run where it lies: the program at the top of the folder,
    # and text files that Windows opens with Notepad, which on Windows 7
    # wants CR LF line ends.
    file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence_text)
    string(REPLACE "\n" "\r\n" readme "${readme}")
    string(REPLACE "\n" "\r\n" licence_text "${licence_text}")
    file(WRITE ${PROJECT_BINARY_DIR}/README.txt "${readme}")
    file(WRITE ${PROJECT_BINARY_DIR}/LICENSE.txt "${licence_text}")
    install(TARGETS heartbeat RUNTIME DESTINATION . COMPONENT program)
    install(FILES ${PROJECT_BINARY_DIR}/README.txt ${PROJECT_BINARY_DIR}/LICENSE.txt DESTINATION . COMPONENT docs)
else()
    install(TARGETS heartbeat RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)
    file(WRITE ${PROJECT_BINARY_DIR}/README.md "${readme}")
    install(FILES ${PROJECT_BINARY_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT docs)

    # The manual page and the changelog, compressed as Debian's tools do:
    # best compression, no name and no time in the gzip header.
    find_program(HEARTBEAT_GZIP gzip REQUIRED)
    set(compressed)
    foreach(file IN ITEMS docs/heartbeat.1 packaging/changelog)
        get_filename_component(name ${file} NAME)
        add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/${name}.gz
            COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/${file} ${PROJECT_BINARY_DIR}/${name}
            COMMAND ${HEARTBEAT_GZIP} -9nf ${PROJECT_BINARY_DIR}/${name}
            DEPENDS ${PROJECT_SOURCE_DIR}/${file}
            COMMENT "Compressing ${file}")
        list(APPEND compressed ${PROJECT_BINARY_DIR}/${name}.gz)
    endforeach()
    add_custom_target(heartbeat_compressed_docs ALL DEPENDS ${compressed})
    install(FILES ${PROJECT_BINARY_DIR}/heartbeat.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT docs)

    # Debian's copyright file, in its machine-readable format, from LICENSE:
    # the copyright line, then the licence's text as the License paragraph
    # (Expat is Debian's name for this MIT licence).
    file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence)
    string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" line "${licence}")
    set(holder ${CMAKE_MATCH_1})
    string(FIND "${licence}" "Permission is hereby granted" start)
    string(SUBSTRING "${licence}" ${start} -1 terms)
    string(STRIP "${terms}" terms)
    string(REPLACE "\n\n" "\n.\n" terms "${terms}")
    string(REPLACE "\n" "\n " terms "${terms}")
    file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/copyright @ONLY CONTENT
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: heartbeat

Files: *
Copyright: @holder@
License: Expat

License: Expat
 @terms@
")
    install(FILES ${PROJECT_BINARY_DIR}/copyright ${PROJECT_BINARY_DIR}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT debian)

    # The tarball's own: the static program and the licence as it is.
    install(TARGETS heartbeat_static RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        COMPONENT static EXCLUDE_FROM_ALL)
    install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT static EXCLUDE_FROM_ALL)
endif()

# Package names carry the target, not the machine that built them.
if(WIN32)
    if(CMAKE_SIZEOF_VOID_P EQUAL 8)
        set(heartbeat_target windows-x64)
    else()
        set(heartbeat_target windows-x86)
    endif()
    set(CPACK_GENERATOR ZIP)
else()
    # Debian's architecture names for the processor names uname gives (and
    # the cross toolchains set). Debian's only 32-bit MIPS is little-endian.
    set(debian_architectures x86_64=amd64 AMD64=amd64 i686=i386 i386=i386 aarch64=arm64 arm64=arm64
        armv7l=armhf armhf=armhf armv5tel=armel armel=armel ppc64le=ppc64el s390x=s390x
        mips=mipsel mipsel=mipsel mips64=mips64el mips64el=mips64el riscv64=riscv64)
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${CMAKE_SYSTEM_PROCESSOR})
    foreach(pair IN LISTS debian_architectures)
        string(REPLACE "=" ";" pair ${pair})
        list(GET pair 0 processor)
        if(processor STREQUAL CMAKE_SYSTEM_PROCESSOR)
            list(GET pair 1 CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
        endif()
    endforeach()
    set(heartbeat_target linux-${CPACK_DEBIAN_PACKAGE_ARCHITECTURE})
    set(CPACK_GENERATOR DEB TGZ)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_SECTION utils)
    # The program needs the C library alone, at the version cmake/package_config.cmake
    # reads from the program.
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6")
    set(CPACK_HEARTBEAT_READELF ${CMAKE_READELF})
endif()
set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-${heartbeat_target})
set(CPACK_ARCHIVE_FILE_NAME ${CPACK_PACKAGE_FILE_NAME})
include(CPack)
