# What a released Linux program is built with, as Debian builds its own
# packages: position-independent, a stack protector, stack clash probes,
# fortified C library calls, control-flow protection, and relocations made
# read-only before the program starts. None of it is inside the counting
# loop: the protector and the probes guard frames with arrays or large
# allocations, fortification checks library calls, and the landing pads
# sit at function entries, so the loop's passes are the same instructions.
# The program is marked for control-flow protection only when every object
# linked into it is, and Debian 12's C start files are not: the landing pads
# stay in its code, but the marking does not, and hardening-check finds none.
#
# Not every GCC target has every flag (stack clash probes and control-flow
# protection are per processor), so each is asked of the compiler in use,
# and the processor decides which control-flow protection to ask for.
# Windows programs keep the loader's address randomisation and
# non-executable data (DYNAMIC_BASE, NX_COMPAT).
include(CheckCXXCompilerFlag)
include(CheckLinkerFlag)
include(CheckPIESupported)

add_library(heartbeat_hardening INTERFACE)

if(NOT HEARTBEAT_OWN_FLAGS)
    # The distribution's build flags stand in for all of these.
    return()
elseif(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_CXX_COMPILER_ID MATCHES "^(GNU|Clang)$")
    check_pie_supported(LANGUAGES CXX)

    set(candidates -fstack-protector-strong -fstack-clash-protection)
    if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86|x86_64|AMD64|amd64|i.86)$")
        list(APPEND candidates -fcf-protection)
    elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
        list(APPEND candidates -mbranch-protection=standard)
    endif()
    foreach(flag IN LISTS candidates)
        string(MAKE_C_IDENTIFIER "heartbeat_has${flag}" result)
        check_cxx_compiler_flag(${flag} ${result})
        if(${result})
            target_compile_options(heartbeat_hardening INTERFACE ${flag})
        endif()
    endforeach()

    # Fortification needs the optimiser (the C library warns without it), so
    # it is for the optimised builds; a value the compiler may predefine is
    # replaced rather than redefined.
    target_compile_options(heartbeat_hardening INTERFACE
        $<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2>)

    check_linker_flag(CXX "LINKER:-z,relro,-z,now" heartbeat_has_bindnow)
    if(heartbeat_has_bindnow)
        target_link_options(heartbeat_hardening INTERFACE "LINKER:-z,relro,-z,now")
    endif()
    # The linker marks the stack non-executable only when every object says
    # so, and some ports' C libraries (Debian's big-endian 64-bit POWER) say
    # nothing: asked for, the mark holds whatever the toolchain.
    check_linker_flag(CXX "LINKER:-z,noexecstack" heartbeat_has_noexecstack)
    if(heartbeat_has_noexecstack)
        target_link_options(heartbeat_hardening INTERFACE "LINKER:-z,noexecstack")
    endif()
elseif(WIN32 AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    check_linker_flag(CXX "LINKER:--dynamicbase,--nxcompat" heartbeat_has_dynamicbase)
    if(heartbeat_has_dynamicbase)
        target_link_options(heartbeat_hardening INTERFACE "LINKER:--dynamicbase,--nxcompat")
    endif()
endif()
