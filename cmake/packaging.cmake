# cpack: a .deb and a .tar.gz on Linux, a .zip on Windows.
set(CPACK_PACKAGE_NAME heartbeat)
set(CPACK_PACKAGE_VENDOR "heartbeat developers")
set(CPACK_PACKAGE_CONTACT "heartbeat developers <heartbeat@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${PROJECT_DESCRIPTION})
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_STRIP_FILES ON)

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
    # The program needs the C library alone.
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6")
    set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
endif()
set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-${heartbeat_target})
set(CPACK_ARCHIVE_FILE_NAME ${CPACK_PACKAGE_FILE_NAME})
include(CPack)
