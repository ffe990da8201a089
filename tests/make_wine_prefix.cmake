# Makes a fresh wine prefix for one test run: no user's prefix and no DLL
# search path of anyone's reach the Windows programs under test.
#   cmake -DWINE=/usr/bin/wine -DPREFIX=/path/to/prefix -P make_wine_prefix.cmake
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${WINE} wineboot --init RESULT_VARIABLE failed)
if(failed)
    message(FATAL_ERROR "wineboot could not make the prefix ${PREFIX}: ${failed}")
endif()
# wineboot hands work to the wine server; wait until it is all done.
execute_process(COMMAND wineserver --wait)
