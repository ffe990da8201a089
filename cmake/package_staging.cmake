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
