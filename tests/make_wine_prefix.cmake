# Makes a fresh wine prefix for one test run: no user's prefix and no DLL
# search path of anyone's reach the Windows programs under test.
#   cmake -DWINE=/usr/bin/wine -DPREFIX=/path/to/prefix -P make_wine_prefix.cmake
# A server an interrupted earlier run left holding the old prefix goes first.
if(EXISTS ${PREFIX})
    execute_process(COMMAND wineserver --kill OUTPUT_QUIET ERROR_QUIET)
    execute_process(COMMAND wineserver --wait OUTPUT_QUIET ERROR_QUIET)
endif()
file(REMOVE_RECURSE ${PREFIX})
file(MAKE_DIRECTORY ${PREFIX})
# One wine server for the whole run, held until the wine_server_stop test
# ends it, and wine's own processes started here, once: otherwise each test's
# programs start a server and those processes anew, and a program started
# just as the last server shuts down fails ("wine client error: Connection
# reset by peer"). Neither holds the test's output: ctest would wait on it.
execute_process(COMMAND wineserver --persistent
    INPUT_FILE /dev/null OUTPUT_FILE /dev/null ERROR_FILE /dev/null RESULT_VARIABLE failed)
if(failed)
    message(FATAL_ERROR "could not start the wine server of ${PREFIX}: ${failed}")
endif()
set(log ${PREFIX}/../wineboot.log)
execute_process(COMMAND ${WINE} wineboot --init
    INPUT_FILE /dev/null OUTPUT_FILE ${log} ERROR_FILE ${log} RESULT_VARIABLE failed)
if(failed)
    file(READ ${log} said)
    message(FATAL_ERROR "wineboot could not make the prefix ${PREFIX}: ${failed}\n${said}")
endif()
