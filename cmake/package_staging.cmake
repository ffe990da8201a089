# Run by cpack on a package's files before it makes the package. Linux
# programs lose the sections Debian's packaging tools also strip: .comment
# (the compilers' version strings) and .note (but not the build ID).
if(CPACK_GENERATOR STREQUAL "TGZ" AND CPACK_HEARTBEAT_STRIP)
    file(GLOB_RECURSE programs ${CPACK_TEMPORARY_DIRECTORY}/*/bin/*)
    foreach(program IN LISTS programs)
        execute_process(COMMAND ${CPACK_HEARTBEAT_STRIP} --remove-section=.comment --remove-section=.note
            ${program} RESULT_VARIABLE failed)
        if(failed)
            message(FATAL_ERROR "could not strip ${program}")
        endif()
    endforeach()
endif()

# The zip's heartbeat.exe is signed with Authenticode when the packaging is
# given a code-signing certificate: HEARTBEAT_CODESIGN_CERT, its chain in
# PEM, and HEARTBEAT_CODESIGN_KEY, its private key in PEM without a
# passphrase; HEARTBEAT_TIMESTAMP_URL, an RFC 3161 server, timestamps it, so
# that Windows trusts the signature after the certificate has expired. It is
# signed here, on the staged file, so that the archive the tests check is the
# signed one. Without a timestamp the signing time is the commit's, so that
# the same commit signed with the same key gives the same bytes; a
# timestamp's own time and serial differ at every signing.
if(CPACK_GENERATOR STREQUAL "ZIP")
    set(exe ${CPACK_TEMPORARY_DIRECTORY}/heartbeat.exe)
    set(certificate "$ENV{HEARTBEAT_CODESIGN_CERT}")
    set(key "$ENV{HEARTBEAT_CODESIGN_KEY}")
    set(timestamp "$ENV{HEARTBEAT_TIMESTAMP_URL}")
    if(certificate STREQUAL "")
        message(STATUS "heartbeat.exe is not signed: no code-signing certificate given (HEARTBEAT_CODESIGN_CERT)")
        return()
    endif()
    if(key STREQUAL "")
        message(FATAL_ERROR "HEARTBEAT_CODESIGN_CERT is given without its key (HEARTBEAT_CODESIGN_KEY): "
            "heartbeat.exe cannot be signed")
    endif()
    find_program(osslsigncode osslsigncode)
    if(NOT osslsigncode)
        message(FATAL_ERROR "no osslsigncode to sign heartbeat.exe with: apt-get install osslsigncode")
    endif()
    if(timestamp STREQUAL "")
        set(when -time $ENV{SOURCE_DATE_EPOCH})
    else()
        set(when -ts ${timestamp})
    endif()
    execute_process(COMMAND ${osslsigncode} sign -certs ${certificate} -key ${key} -h sha256 -n heartbeat
            ${when} -in ${exe} -out ${exe}.signed
        RESULT_VARIABLE failed OUTPUT_VARIABLE said ERROR_VARIABLE said TIMEOUT 120)
    if(failed)
        file(REMOVE ${exe}.signed)
        message(FATAL_ERROR "could not sign heartbeat.exe with ${certificate}: ${failed}\n${said}")
    endif()
    # osslsigncode's new file has the umask's mode, not the program's.
    file(CHMOD ${exe}.signed PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
        WORLD_READ WORLD_EXECUTE)
    file(RENAME ${exe}.signed ${exe})
    if(timestamp STREQUAL "")
        message(STATUS "heartbeat.exe is signed with ${certificate}, not timestamped")
    else()
        message(STATUS "heartbeat.exe is signed with ${certificate}, timestamped by ${timestamp}")
    endif()
endif()
