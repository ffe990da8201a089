# Run by cpack after it has made a package: makes what would differ between
# machines and users the same everywhere.
#   .tar.gz, .zip: cpack lists a folder's entries in the order the file
#     system gives them and records the files' owner. They are made again
#     from the same files: entries sorted by name, owned by root (0/0), dated
#     SOURCE_DATE_EPOCH, and a gzip header with no name and no time. The top
#     folder is the staging folder's name, as in cpack's.
if(NOT CPACK_GENERATOR MATCHES "^(TGZ|ZIP)$")
    return()
endif()
get_filename_component(parent ${CPACK_TEMPORARY_DIRECTORY} DIRECTORY)
get_filename_component(top ${CPACK_TEMPORARY_DIRECTORY} NAME)
# package_config.cmake has set it.
set(epoch $ENV{SOURCE_DATE_EPOCH})
if(NOT epoch MATCHES "^[0-9]+$")
    message(FATAL_ERROR "SOURCE_DATE_EPOCH is '${epoch}', not the time the files must carry")
endif()
list(GET CPACK_PACKAGE_FILES 0 archive)
file(RENAME ${archive} ${archive}.original)

function(run)
    execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${parent} RESULT_VARIABLE failed)
    if(failed)
        message(FATAL_ERROR "could not make ${archive}: ${ARGN}: ${failed}")
    endif()
endfunction()

if(CPACK_GENERATOR STREQUAL "TGZ")
    run(sh -c "tar --create --sort=name --format=gnu --owner=0 --group=0 --numeric-owner \
        --mode=u=rwX,go=rX --mtime=@${epoch} ${top} | gzip -9n > ${archive}")
else()
    # zip -X stores no owner and no extra times: each entry has its mode and
    # one time, a local time, which TZ=UTC makes the same everywhere.
    find_program(zip zip)
    if(NOT zip)
        message(FATAL_ERROR "no zip to make ${archive} with: apt-get install zip")
    endif()
    run(find ${top} -exec touch --no-dereference --date=@${epoch} {} +)
    run(sh -c "find ${top} | LC_ALL=C sort | TZ=UTC ${zip} -X -q -9 -@ ${archive}")
endif()
file(REMOVE ${archive}.original)
