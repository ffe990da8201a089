# shellcheck shell=bash
# What each .deb holds and how it was built, read from dist/ and the
# builds' folders (debian_build_folder):
#   - each .deb's program: PIE, a stack protector, read-only relocations and
#     immediate binding; stripped (the -dbgsym package has the symbols),
#     with no RPATH or RUNPATH, no TEXTREL, no executable stack and not the
#     folder it was built in; its loop as the source lays it out; writing
#     its first lines on its architecture's oldest CPU where qemu models it
#     (x86); its manual page of the package's upstream version; exactly the
#     files debian/ and the build install, in the folders the README names
#     (tests/shipped/shipped_facts.py); and its dependency on the C library
#     the README names;
#   - the amd64 .deb's README, the README's part for users;
#   - in each build's log, every flag of dpkg-buildflags once on the
#     program's compile and link lines, no hardening flag but those, and
#     none that tunes it to the build machine's CPU (-march=native...); and
#     the amd64 build ran and passed every test of the ctest arguments
#     debian/rules gives (the quick ones), as ctest's results of it say.

# Each .deb's program and manual page, as tests/shipped/shipped_facts.py
# reads them, the same verdicts the archives get; the folder its program
# must not name is the one its build's .buildinfo records.
deb_files() { # the .deb, its architecture
    local build_path
    build_path=$(sed -n 's/^Build-Path: //p' "$(debian_buildinfo "$2")" 2>/dev/null)
    [ -n "$build_path" ] || { echo "${1##*/}: no Build-Path in a .buildinfo of $(debian_build_folder "$2")"; return 1; }
    python3 tests/shipped/shipped_facts.py "deb=$build_path" "$1"
}
# Each .deb depends on the C library the README names as the oldest it
# needs, as dpkg-shlibdeps read it from the program's symbols (armel and
# armhf also on libgcc-s1, which every Debian system has).
libc_depended() { # a .deb
    local libc depends
    libc=$(readme_fact libc)
    depends=$(dpkg-deb --field "$1" Depends)
    [[ ", $depends, " == *", libc6 (>= $libc), "* ]] && return
    echo "${1##*/}: depends on '$depends', where the README says it needs the C library ${libc:-(none named)} or newer"
    return 1
}
packaged() {
    local architecture bad=0 package
    for architecture in "${architectures[@]}"; do
        package=dist/cpu-heartbeat_${version}_$architecture.deb
        deb_files "$package" "$architecture" || bad=1
        libc_depended "$package" || bad=1
    done
    [ $bad -eq 0 ] && echo "every .deb depends on the C library $(readme_fact libc) or newer, as the README says"
}

# Its README is the README's part for users, compressed as Debian's policy
# asks of a document of its size.
user_readme() {
    local readme=$work/readme/usr/share/doc/cpu-heartbeat/README.md.gz
    rm -rf "$work/readme" && dpkg-deb --extract "$deb" "$work/readme" || return 1
    [ -f "$readme" ] || { echo "${deb##*/} has no /usr/share/doc/cpu-heartbeat/README.md.gz"; return 1; }
    python3 tests/shipped/shipped_facts.py user-readme "$readme" | sed -E "s#^(ok|FAILED): $work/readme/#\1: ${deb##*/}: /#"
}

# Every flag dpkg-buildflags gives debian/rules once on each compile line of
# the program and on its link line (which has the compile flags too), no
# hardening flag that it does not give: the project's own hardening stays
# out of the Debian build; and no flag that tunes the program to the build
# machine's CPU, which a user's may lack (the loop of a plain count may
# come out the same, so the flag, not the program, tells).
flags_once() { # [ARCH LOG]: ARCH's flags against LOG; by default each architecture's own build log
    local architecture log flags bad=0 wanted=("${architectures[@]}")
    [ $# -eq 2 ] && wanted=("$1")
    for architecture in "${wanted[@]}"; do
        log=${2:-$(debian_build_log "$architecture")}
        flags=$(debian_buildflags "$architecture")
        if [ ! -s "$log" ] || [ ! -s "$flags" ]; then
            echo "$architecture: no build log $log or flags $flags"
            bad=1
            continue
        fi
        awk -v architecture="$architecture" '
            FNR == NR {
                if (match($0, /^export (CPPFLAGS|CXXFLAGS|LDFLAGS)="/)) {
                    kind = substr($0, 8, RLENGTH - 9)
                    n = split(substr($0, RLENGTH + 1, length($0) - RLENGTH - 1), flag, " ")
                    # CMake links with the compile flags as well.
                    for (i = 1; i <= n; i++) {
                        link_flag[flag[i]] = 1
                        if (kind != "LDFLAGS") compile_flag[flag[i]] = 1
                    }
                }
                next
            }
            / -c [^ ]*\/heartbeat\/[a-z_]+\.cpp$/ { check("compile line of " $NF, compile_flag); lines++ }
            / -o heartbeat( |$)/ && !/ -c / { check("link line", link_flag); lines++ }
            function check(what, wanted,    n, word, i, count, f) {
                n = split($0, word, " ")
                for (f in count) delete count[f]
                for (i = 1; i <= n; i++) count[word[i]]++
                for (f in wanted)
                    if (count[f] != 1) { printf "%s: %s has %s %d times\n", architecture, what, f, count[f]; bad = 1 }
                for (f in count)
                    if (f ~ /^(-fstack-protector|-fstack-clash-protection|-fcf-protection|-mbranch-protection|-D_FORTIFY_SOURCE|-U_FORTIFY_SOURCE|-Wl,-z,(relro|now)|-z|-pie|-fPIE)/ && !(f in wanted)) {
                        printf "%s: %s has %s, which dpkg-buildflags does not give\n", architecture, what, f; bad = 1
                    }
                    else if (f ~ /^-m(arch|tune|cpu)=native$/) {
                        printf "%s: %s has %s, which tunes it to the build machine'"'"'s CPU\n", architecture, what, f; bad = 1
                    }
            }
            END {
                if (lines < 2) { printf "%s: no compile and link lines of the program in its build log\n", architecture; bad = 1 }
                exit bad
            }' "$flags" "$log" || bad=1
    done
    [ $bad -eq 0 ] && echo "every build: each flag of dpkg-buildflags once on the program's compile and link lines, no other hardening flag, none of the build machine's CPU"
}

# The amd64 .deb is built with its tests (the others are cross-built
# without): the results ctest wrote of them (debian_test_results, a JUnit
# file) hold every test of the list that the native GCC build of this
# machine's CPU gives for the arguments debian/rules gives ctest (the quick
# tests; its configuration built here first where the suite has not), each
# run once and passed, and no other (tests/shipped/shipped_facts.py).
build_tests() { # the build's results, by default amd64's
    tests_listed || return 1
    python3 tests/shipped/shipped_facts.py "tests=$work/tests-listed.json" "${1:-$(debian_test_results amd64)}"
}
# The list, in $work/tests-listed.json, is made once for every caller (the
# check and its wrong inputs run side by side), by the first: ctest lists
# the process tests by rewriting a file of the build folder
# (gtest_discover_tests' PRE_TEST), which a second listing at the same
# moment reads half written.
tests_listed() {
    local arguments
    arguments=$(sed -n "s/^\tdh_auto_test -- 'ARGS+=\([^']*\)'.*/\1/p" debian/rules)
    [ -n "$arguments" ] || { echo "debian/rules gives ctest no arguments in override_dh_auto_test"; return 1; }
    {
        flock --wait 1800 9 || return 1
        [ ! -s "$work/tests-listed.json" ] || return 0
        if [ ! -e build/linux-amd64/CMakeCache.txt ]; then
            HEARTBEAT_TARGET=linux-amd64 timeout 600 cmake --preset target >/dev/null &&
                timeout 1800 cmake --build build/linux-amd64 >/dev/null || return 1
        fi
        # Its arguments are words for ctest.
        # shellcheck disable=SC2086
        HEARTBEAT_TARGET=linux-amd64 timeout 300 ctest --preset target --show-only=json-v1 $arguments \
            >"$work/tests-listed.new" && mv "$work/tests-listed.new" "$work/tests-listed.json"
    } 9>"$work/tests-listed.lock"
}
