# The CMake reader of targets.tsv. heartbeat_target_row(COLUMN VALUE) finds
# the row whose COLUMN is VALUE and sets each of its cells as
# heartbeat_COLUMN by the header's column names, and heartbeat_targets to
# every target of the table, and heartbeat_columns to the header's names;
# with no such row it sets no cell. The table is
# checked whole, as the Python reader checks it (machinery/targets.py, which
# the scripts call): every row has a cell for each column, no target is
# named twice, each row's runs, qemu and wine fit (targets.tsv says how),
# and the column asked for is there. HEARTBEAT_TARGETS_TABLE
# names another table.
if(NOT HEARTBEAT_TARGETS_TABLE)
    set(HEARTBEAT_TARGETS_TABLE ${CMAKE_CURRENT_LIST_DIR}/../targets.tsv)
endif()

function(heartbeat_target_row want value)
    file(STRINGS ${HEARTBEAT_TARGETS_TABLE} rows REGEX "^[^#]")
    unset(columns)
    unset(names)
    unset(found)
    foreach(row IN LISTS rows)
        string(STRIP "${row}" row)
        string(REGEX REPLACE "[ \t]+" ";" cells "${row}")
        if(NOT cells)
            continue()
        elseif(NOT DEFINED columns)
            set(columns ${cells})
            list(LENGTH columns column_count)
            list(FIND columns ${want} wanted)
            if(wanted EQUAL -1)
                message(FATAL_ERROR "${HEARTBEAT_TARGETS_TABLE}: no column ${want}")
            endif()
            continue()
        endif()
        list(GET cells 0 name)
        list(LENGTH cells count)
        if(NOT count EQUAL column_count)
            message(FATAL_ERROR "${HEARTBEAT_TARGETS_TABLE}: ${name} has ${count} cells for ${column_count} columns")
        elseif(name IN_LIST names)
            message(FATAL_ERROR "${HEARTBEAT_TARGETS_TABLE}: ${name} is named twice")
        endif()
        list(APPEND names ${name})
        foreach(column IN ITEMS runs qemu wine)
            list(FIND columns ${column} i)
            set(row_${column} "")
            if(i GREATER_EQUAL 0)
                list(GET cells ${i} row_${column})
            endif()
        endforeach()
        if(NOT (row_runs STREQUAL "native" AND row_wine STREQUAL "-") AND
           NOT (row_runs STREQUAL "qemu" AND NOT row_qemu STREQUAL "-" AND row_wine STREQUAL "-") AND
           NOT (row_runs STREQUAL "wine" AND NOT row_wine STREQUAL "-" AND NOT row_wine STREQUAL ""))
            message(FATAL_ERROR "${HEARTBEAT_TARGETS_TABLE}: ${name} runs '${row_runs}' with qemu '${row_qemu}' "
                "and wine '${row_wine}', which do not fit")
        endif()
        list(GET cells ${wanted} cell)
        if(cell STREQUAL value AND NOT found)
            set(found ${cells})
        endif()
    endforeach()
    set(heartbeat_targets ${names} PARENT_SCOPE)
    set(heartbeat_columns ${columns} PARENT_SCOPE)
    foreach(column IN LISTS columns)
        if(found)
            list(FIND columns ${column} i)
            list(GET found ${i} cell)
            set(heartbeat_${column} ${cell} PARENT_SCOPE)
        else()
            unset(heartbeat_${column} PARENT_SCOPE)
        endif()
    endforeach()
endfunction()

# heartbeat_compiler_row(COMPILER): the row of a build made outside the
# table, by the triplet its compiler names as its own (-dumpmachine), as
# heartbeat_target_row sets it; Clang's x86_64-pc-linux-gnu, with a vendor
# field, is GCC's x86_64-linux-gnu. A compiler of no row's triplet (another
# system's, or one that names none) sets no cell, and heartbeat_machine to
# what it said.
function(heartbeat_compiler_row compiler)
    execute_process(COMMAND ${compiler} -dumpmachine
        OUTPUT_VARIABLE machine OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
    string(REGEX REPLACE "^([^-]+)-(pc|unknown)-" "\\1-" machine "${machine}")
    if(failed OR NOT machine)
        set(machine "no triplet")
    endif()
    heartbeat_target_row(triplet "${machine}")
    foreach(column IN LISTS heartbeat_columns)
        set(heartbeat_${column} ${heartbeat_${column}} PARENT_SCOPE)
    endforeach()
    set(heartbeat_machine "${machine}" PARENT_SCOPE)
endfunction()
