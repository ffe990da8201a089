# shellcheck shell=bash
# The checks of scripts/debian/program.sh, themselves checked: each is
# given a .deb or a build log made wrong in one way, as a faulty build
# would make it, and must fail, saying so (as tests/shipped/wrong_archives.py
# does for the archives' check). A check that passes it cannot fail.

refuses() { # what was made wrong, the words the check must say, then the check
    local what=$1 words=$2 said status=0
    shift 2
    said=$("$@" 2>&1) || status=$?
    if [ $status -ne 0 ] && grep -qF -- "$words" <<<"$said"; then
        echo "refused, $what: $(grep -F -- "$words" <<<"$said" | head -n 1)"
        return 0
    fi
    echo "let through, $what: the check ended with status $status without saying '$words':"
    echo "$said"
    return 1
}
# The amd64 .deb unpacked, changed by a command (given the folder), and
# built again as dpkg-deb builds it.
rebuilt() { # the name, the command and its arguments; in wrong_in, by default $work/wrong
    local unpacked=${wrong_in:-$work/wrong}/$1
    rm -rf "$unpacked" && dpkg-deb --raw-extract "$deb" "$unpacked" && "$2" "$unpacked" "${@:3}" &&
        dpkg-deb --root-owner-group --build "$unpacked" "$unpacked.deb" >/dev/null
}
other_man_page() { # the unpacked .deb, the version its manual page is to state
    local page=$1/usr/share/man/man1/heartbeat.1.gz
    zcat "$page" | sed "s/\"heartbeat ${version%-*}\"/\"heartbeat $2\"/" | gzip -9n >"$page.new" && mv "$page.new" "$page"
}
# The program as a build that skipped dh_strip would ship it: its debug
# file from the -dbgsym package put back (eu-unstrip).
unstripped() { # the unpacked .deb, the -dbgsym .deb
    local program=$1/usr/bin/heartbeat id
    id=$(readelf --notes "$program" | sed -n 's/^ *Build ID: //p')
    dpkg-deb --fsys-tarfile "$2" | tar -xO "./usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug" >"$1.debug" &&
        eu-unstrip --output="$program.new" "$program" "$1.debug" && chmod 755 "$program.new" && mv "$program.new" "$program"
}
# The program with three of its loop's four increments made no-ops: a loop
# that counts a pass a turn, as a build that lost its layout would.
a_pass_a_turn() { # the unpacked .deb
    python3 tests/shipped/shipped_facts.py a-pass-a-turn "$1/usr/bin/heartbeat"
}
# A .deb that holds what debian/ does not install, and one that lacks an
# example it does.
extra_example() { # the unpacked .deb
    echo 'services: {}' >"$1/usr/share/doc/cpu-heartbeat/examples/unlisted.yaml"
}
no_examples() { # the unpacked .deb
    rm -r "$1/usr/share/doc/cpu-heartbeat/examples"
}
search_path() { # the unpacked .deb, the folder to search for libraries first
    patchelf --force-rpath --set-rpath "$2" "$1/usr/bin/heartbeat"
}
# A byte of the program set as a linker option would have set it: the
# stack's segment executable (-z execstack), or the dynamic flags marking
# relocations in its code (TEXTREL, as code that is not position-independent
# linked with -z notext gives). amd64's program: ELF64, little-endian.
poked() { # the unpacked .deb, and stack or textrel
    local program=$1/usr/bin/heartbeat place
    case $2 in
    stack) # GNU_STACK's p_flags, 4 bytes into its entry: RW (6) becomes RWE (7)
        place=$(readelf --file-header --program-headers --wide "$program" | awk '
            /Start of program headers:/ { start = $5 } /Size of program headers:/ { size = $5 }
            /^Program Headers:/ { on = 1; next } on && (/^ +Type / || /^ +\[/) { next }
            on && $1 == "GNU_STACK" { print start + i * size + 4, 7; exit } on { i++ }') ;;
    textrel) # the FLAGS entry's value, 8 bytes into it: BIND_NOW (8) becomes TEXTREL|BIND_NOW (0xc)
        place=$(readelf --dynamic --wide "$program" | awk '
            /^Dynamic section at offset/ { start = $5 } / Tag / { on = 1; next }
            on && $2 == "(FLAGS)" { print start, i; exit } on { i++ }')
        [ -n "$place" ] && place="$((${place% *} + ${place#* } * 16 + 8)) 12" ;;
    esac
    [ -n "$place" ] || { echo "${program##*/}: no place for $2"; return 1; }
    printf %b "\\0$(printf %o "${place#* }")" | dd of="$program" bs=1 seek="${place% *}" conv=notrunc status=none
}
# The C library depended on otherwise: a field dpkg-shlibdeps did not write.
libc_depends() { # the unpacked .deb, what libc6 becomes
    sed -i "s/^\(Depends: .*\)libc6 (>= [0-9.]*)/\1$2/" "$1/DEBIAN/control" && grep -q "^Depends: .*$2" "$1/DEBIAN/control"
}
# A file of the .deb writable by its group, which lintian warns of
# (non-standard-file-perm) and does not count an error.
group_writable() { # the unpacked .deb
    chmod 664 "$1/usr/share/doc/cpu-heartbeat/copyright"
}
# lintian's part, given a .deb it warns of: it fails on a warning, not only
# on an error. A .deb with an error as well would not tell the two apart,
# so that passes here, and refuses then says it was let through.
lintian_warned() {
    local wrong_in=$work/wrong-lintian said status=0
    rm -rf "$wrong_in" && mkdir -p "$wrong_in" && rebuilt group-writable group_writable || return 1
    said=$(scripts/debian-root run "${root_of[$first]}" "$wrong_in" "$in_root/lintian" group-writable.deb 2>&1) || status=$?
    echo "$said"
    if grep -q '^E: ' <<<"$said"; then
        echo "lintian has errors of the .deb made to have only a warning"
        return 0
    fi
    return $status
}
wrong_debs() {
    local upstream=${version%-*} other build_path name what words bad=0
    other=${upstream%.*}.$((${upstream##*.} + 1))
    build_path=$(sed -n 's/^Build-Path: //p' "$(debian_buildinfo amd64)")
    rm -rf "$work/wrong" && mkdir -p "$work/wrong" || return 1
    rebuilt man other_man_page "$other" &&
        rebuilt unstripped unstripped "$(debian_build_folder amd64)/cpu-heartbeat-dbgsym_${version}_amd64.deb" &&
        rebuilt rpath search_path "$build_path/obj-x86_64-linux-gnu" &&
        rebuilt stack poked stack && rebuilt textrel poked textrel && rebuilt loop a_pass_a_turn &&
        rebuilt extra extra_example && rebuilt lacking no_examples || return 1
    # Each .deb made wrong above: its name, what is wrong, and the words the
    # check must say of it.
    while IFS='|' read -r name what words; do
        refuses "$what" "$words" deb_files "$work/wrong/$name.deb" amd64 || bad=1
    done <<TABLE
man|a manual page of $other|its .TH line states another version than $upstream
unstripped|a program not stripped|not stripped: it holds
rpath|a program with an RPATH of its build folder|has an RPATH of its own: $build_path
stack|a program with an executable stack|has an executable stack
textrel|a program with relocations in its code|has relocations in its code (TEXTREL)
loop|a program with a branch back after every pass|4 passes a turn, as the source asks
extra|a file debian/ does not install|unlisted.yaml, which neither debian/ nor the build installs
lacking|no examples|holds no /usr/share/doc/cpu-heartbeat/examples/heartbeat.yaml
TABLE
    # The amd64 build's log with -march=native on its first compile line.
    sed -E '0,/ -c [^ ]*\/heartbeat\/[a-z_]+\.cpp$/s// -march=native&/' "$(debian_build_log amd64)" \
        >"$work/wrong/native.log" || return 1
    refuses "a compile line with -march=native" "has -march=native, which tunes it" \
        flags_once amd64 "$work/wrong/native.log" || bad=1
    # The amd64 build's test results made wrong, each in one way, as
    # shipped_facts.py makes them (and none at all): the name, what is
    # wrong, and the words the check must say of it.
    tests_listed &&
        python3 tests/shipped/shipped_facts.py wrong-results "$work/tests-listed.json" \
            "$(debian_test_results amd64)" "$work/wrong" || return 1
    while IFS='|' read -r name what words; do
        refuses "$what" "$words" build_tests "$work/wrong/$name.xml" || bad=1
    done <<TABLE
one-fewer|a build that ran one quick test fewer|listed, but not in the build's results
failed|a build with a test that failed|failed in the build
skipped|a build with a test that skipped|not run in the build (status notrun: SKIP_REGULAR_EXPRESSION_MATCHED)
not-run|a build with a test not run, its fixture failed|not run in the build (status notrun: Fixture dependency failed)
disabled|a build with a test disabled|not run in the build (status disabled)
unlisted|a build that ran a test the list does not have|in the build's results, but not listed
twice|a build that ran a test twice|2 times in the build's results
no-process-tests|a build whose ctest left the process tests out|listed, but not in the build's results
none|a build that left no results of its tests|no results of ctest's
TABLE
    # The C library depended on without a version, and on each side of the
    # one the README names.
    rebuilt libc-any libc_depends libc6 && rebuilt libc-older libc_depends "libc6 (>= 2.33)" &&
        rebuilt libc-ancient libc_depends "libc6 (>= 2.2)" || return 1
    while IFS='|' read -r name what words; do
        refuses "$what" "$words" libc_depended "$work/wrong/$name.deb" || bad=1
    done <<TABLE
libc-any|a dependency on the C library of any version|depends on 'libc6', where the README says it needs the C library
libc-older|a dependency on the C library 2.33|depends on 'libc6 (>= 2.33)', where the README says
libc-ancient|a dependency on the C library 2.2|depends on 'libc6 (>= 2.2)', where the README says
TABLE
    [ $bad -eq 0 ]
}
