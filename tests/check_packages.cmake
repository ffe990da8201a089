# Makes the packages with cpack and checks each as a packager and a user
# would: what it holds and where, the licence, and the program in it. (The
# Debian package is debian/'s, checked by scripts/check-debian.)
#   .tar.gz: the program has no dynamic loader (no PT_INTERP) and needs no
#            library, writes its first lines when run (through the target's
#            emulator), and hardening-check finds what a static program shows;
#            its manual page passes mandoc's and groff's checks unwarned.
#   .zip:    heartbeat.exe, README.txt and LICENSE.txt at the top of its
#            folder, the text files with CR LF line ends; the exe's version
#            information, its manifest and its loader protections, read from
#            the file (check_exe.py).
#   Every package carries the README's part for users alone.
#   cmake -DCPACK=... -DBUILD=<build folder> -DSOURCE=<source folder>
#         -DPACKAGE_TARGET=<linux-ARCH|windows-ARCH> -DVERSION=X.Y.Z
#         [-DEMULATOR=<command;args>] [-DPYTHON=python3] -P check_packages.cmake
cmake_minimum_required(VERSION 3.25)
set(out ${BUILD}/packages)
file(REMOVE_RECURSE ${out})
execute_process(COMMAND ${CPACK} -B ${out} WORKING_DIRECTORY ${BUILD} RESULT_VARIABLE failed)
if(failed)
    message(FATAL_ERROR "cpack failed: ${failed}")
endif()
file(READ ${SOURCE}/LICENSE licence)

function(need tool package)
    find_program(found_${tool} ${tool})
    if(NOT found_${tool})
        message(FATAL_ERROR "no ${tool} to check the packages with: apt-get install ${package}")
    endif()
endfunction()

# The entries of an archive cpack must have made, one a line.
function(list_archive archive out_var)
    if(NOT EXISTS ${archive})
        file(GLOB made ${out}/*)
        message(FATAL_ERROR "no ${archive}; cpack made: ${made}")
    endif()
    execute_process(COMMAND ${CMAKE_COMMAND} -E tar tf ${archive} OUTPUT_VARIABLE listing)
    set(${out_var} "${listing}" PARENT_SCOPE)
endfunction()

# Every entry named must be in the listing, as a whole line.
function(expect_entries package listing)
    string(REPLACE "\n" ";" lines "${listing}")
    foreach(entry IN LISTS ARGN)
        if(NOT entry IN_LIST lines)
            message(FATAL_ERROR "${package} has no ${entry}; it holds:\n${listing}")
        endif()
    endforeach()
    message(STATUS "${package}: holds ${ARGN}")
endfunction()

# No entry may match the pattern.
function(expect_no_entry package listing pattern why)
    if(listing MATCHES "${pattern}")
        message(FATAL_ERROR "${package} holds ${CMAKE_MATCH_0}: ${why}")
    endif()
endfunction()

function(unpack package into)
    file(REMOVE_RECURSE ${into})
    file(MAKE_DIRECTORY ${into})
    execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${package} WORKING_DIRECTORY ${into} RESULT_VARIABLE failed)
    if(failed)
        message(FATAL_ERROR "cannot unpack ${package}")
    endif()
endfunction()

function(expect_licence file package)
    if(NOT EXISTS ${file})
        message(FATAL_ERROR "${package} carries no licence (${file})")
    endif()
    file(READ ${file} carried)
    if(NOT carried STREQUAL licence)
        message(FATAL_ERROR "${package}: ${file} is not the project's LICENSE")
    endif()
    message(STATUS "${package}: carries LICENSE")
endfunction()

# The README a package carries is the one for users: how to install, check,
# use and remove it, and none of the building and testing from a clone.
function(expect_user_readme file package)
    if(NOT EXISTS ${file})
        message(FATAL_ERROR "${package} carries no README (${file})")
    endif()
    file(READ ${file} text)
    foreach(heading IN ITEMS "## Install" "## Verify" "## Uninstall" "## Use")
        if(NOT text MATCHES "(^|\n)${heading}\r?\n")
            message(FATAL_ERROR "${package}: ${file} has no '${heading}' section")
        endif()
    endforeach()
    foreach(heading IN ITEMS "## Build and run" "## Test")
        if(text MATCHES "(^|\n)${heading}\r?\n")
            message(FATAL_ERROR "${package}: ${file} holds the developers' '${heading}' section")
        endif()
    endforeach()
    message(STATUS "${package}: carries the README for users")
endfunction()

# hardening-check's verdicts on a program: each named property must say yes.
function(expect_hardening program)
    execute_process(COMMAND hardening-check ${program} OUTPUT_VARIABLE report ERROR_QUIET)
    foreach(property IN LISTS ARGN)
        if(NOT report MATCHES "${property}: yes")
            message(FATAL_ERROR "hardening-check: ${program} lacks ${property}:\n${report}")
        endif()
    endforeach()
    message(STATUS "hardening-check: ${program}: ${ARGN}")
endfunction()

if(PACKAGE_TARGET MATCHES "^windows-")
    # Unpacked and run where it lies: the program at the top of its folder,
    # with its text files beside it, and nothing else.
    set(zip ${out}/cpu-heartbeat-${VERSION}-${PACKAGE_TARGET}.zip)
    set(top cpu-heartbeat-${VERSION}-${PACKAGE_TARGET})
    list_archive(${zip} listing)
    expect_entries(${zip} "${listing}" ${top}/heartbeat.exe ${top}/README.txt ${top}/LICENSE.txt)
    expect_no_entry(${zip} "${listing}" "${top}/[^\n]+/[^\n]*"
        "a Windows user finds the program and its text files at the top of the folder")
    unpack(${zip} ${out}/zip)
    # Windows 7's Notepad shows a file with bare LF line ends as one line.
    foreach(name IN ITEMS README.txt LICENSE.txt)
        file(READ ${out}/zip/${top}/${name} text HEX)
        string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\1 " bytes "${text}")
        string(REGEX MATCHALL "0d 0a " crlf "${bytes}")
        string(REGEX MATCHALL "0a " lf "${bytes}")
        list(LENGTH crlf crlf)
        list(LENGTH lf lf)
        if(crlf EQUAL 0 OR NOT crlf EQUAL lf)
            math(EXPR bare "${lf} - ${crlf}")
            message(FATAL_ERROR "${zip}: ${name} has ${bare} of its ${lf} lines ending in a bare LF, not CR LF")
        endif()
        message(STATUS "${zip}: ${name} has CR LF line ends (${lf} lines)")
    endforeach()
    file(READ ${out}/zip/${top}/LICENSE.txt carried)
    string(REPLACE "\r\n" "\n" carried "${carried}")
    if(NOT carried STREQUAL licence)
        message(FATAL_ERROR "${zip}: LICENSE.txt is not the project's LICENSE")
    endif()
    expect_user_readme(${out}/zip/${top}/README.txt ${zip})
    execute_process(COMMAND ${PYTHON} ${CMAKE_CURRENT_LIST_DIR}/check_exe.py
        ${out}/zip/${top}/heartbeat.exe ${VERSION} RESULT_VARIABLE failed)
    if(failed)
        message(FATAL_ERROR "${zip}: heartbeat.exe fails its checks")
    endif()
    return()
endif()

need(hardening-check devscripts)
need(readelf binutils)

# The .tar.gz.
set(tarball ${out}/cpu-heartbeat-${VERSION}-${PACKAGE_TARGET}.tar.gz)
set(top cpu-heartbeat-${VERSION}-${PACKAGE_TARGET})
list_archive(${tarball} listing)
expect_entries(${tarball} "${listing}" ${top}/bin/heartbeat ${top}/share/man/man1/heartbeat.1
    ${top}/share/doc/heartbeat/README.md ${top}/share/doc/heartbeat/LICENSE ${top}/share/doc/heartbeat/heartbeat.yaml)
unpack(${tarball} ${out}/tarball)
expect_licence(${out}/tarball/${top}/share/doc/heartbeat/LICENSE ${tarball})
expect_user_readme(${out}/tarball/${top}/share/doc/heartbeat/README.md ${tarball})

# The manual page as man shows it: mandoc's lint and groff's warnings, every
# one of them, report nothing.
need(mandoc mandoc)
need(groff groff-base)
foreach(lint IN ITEMS "mandoc;-Tlint" "groff;-man;-ww;-z")
    execute_process(COMMAND ${lint} ${out}/tarball/${top}/share/man/man1/heartbeat.1
        OUTPUT_VARIABLE report ERROR_VARIABLE report
        RESULT_VARIABLE failed)
    list(JOIN lint " " command)
    if(failed OR NOT report STREQUAL "")
        message(FATAL_ERROR "${command} finds fault with the manual page (${failed}):\n${report}")
    endif()
    message(STATUS "${tarball}: ${command} has nothing to say of the manual page")
endforeach()

# Runs on any Linux of its processor: no dynamic loader, no library.
set(program ${out}/tarball/${top}/bin/heartbeat)
execute_process(COMMAND readelf --wide --program-headers --dynamic ${program} OUTPUT_VARIABLE headers)
if(headers MATCHES "[^\n]*(INTERP|NEEDED)[^\n]*")
    message(FATAL_ERROR "${tarball}: bin/heartbeat is linked dynamically: ${CMAKE_MATCH_0}")
endif()
message(STATUS "${tarball}: bin/heartbeat has no interpreter and needs no library")
# A static PIE keeps address randomisation and read-only relocations made
# at start; a plain static program (where the C library has no static PIE)
# has no dynamic section to bind. hardening-check takes a PIE without a
# loader for a shared library, so its PIE flag is read here, and it looks for
# the stack protector among imported symbols, which a static program has none
# of.
execute_process(COMMAND readelf --file-header ${program} OUTPUT_VARIABLE header)
if(header MATCHES "Type: +DYN")
    if(NOT headers MATCHES "FLAGS_1[^\n]*PIE")
        message(FATAL_ERROR "${tarball}: bin/heartbeat is a shared object, not a static PIE")
    endif()
    expect_hardening(${program} "Read-only relocations" "Immediate binding")
else()
    expect_hardening(${program} "Read-only relocations")
endif()

# Its first lines, through the emulator of a cross build: it never ends by
# itself, so it is ended once they are there, or after a deadline: 5 s
# natively, where they come in milliseconds, and 60 s under an emulator.
set(lines ${out}/tarball/lines)
list(JOIN EMULATOR " " emulator)
if(emulator)
    set(tenths 600)
else()
    set(tenths 50)
endif()
execute_process(COMMAND sh -c "${emulator} \"$1\" > \"$2\" & pid=$!
    for i in $(seq ${tenths}); do [ $(wc -c < \"$2\") -ge 25 ] && break; sleep 0.1; done
    kill $pid; wait $pid" sh ${program} ${lines} ERROR_VARIABLE errors)
# Compared as bytes: file(READ) as text would drop a CR before each LF.
file(READ ${lines} written LIMIT 25 HEX)
string(HEX "Starting\nAnother million\n" expected)
if(NOT written STREQUAL expected)
    message(FATAL_ERROR "${tarball}: bin/heartbeat wrote bytes ${written}, not its first two lines "
        "(${expected})\n${errors}")
endif()
message(STATUS "${tarball}: bin/heartbeat writes its first lines")
