# shellcheck shell=bash
# The amd64 .deb as Debian's tools take it:
#   - piuparts in each release, and its distupgrade test from the first
#     release to the last (piuparts -d bookworm -d trixie);
#   - autopkgtest of the source package (debian/tests) in each release,
#     and, so that a hollow test cannot pass, on stand-ins that write a
#     wrong line or nothing, which it must fail.

piuparts_passes() { # a name for the run, the release to start in, then piuparts' distribution options
    local chroot=$work/piuparts-$1 release=$2 status
    shift 2
    scripts/debian-root unpack "${root_of[$release]}" "$chroot" || return 1
    # Debian 13's debconf leaves its temporary folder for configuration
    # scripts behind, which Debian 13's piuparts ignores and Debian 12's,
    # this one, does not know of.
    piuparts --existing-chroot="$chroot" --hard-link --mirror="http://deb.debian.org/debian main" \
        --ignore=/var/cache/debconf/tmp.ci/ "$@" --tmpdir="$work" --log-file="$chroot.log" "$deb" >/dev/null 2>&1
    status=$?
    grep -E "^[0-9.ms]+ (INFO|ERROR): (PASS|FAIL|Can't test upgrade|.*upgrade)" "$chroot.log"
    [ $status -eq 0 ] || tail -n 40 "$chroot.log"
    return $status
}

autopkgtest_on() { # release, .deb, and the status autopkgtest must end with
    local release=$1 package=$2 expected=$3 output=$work/autopkgtest-$1-${2##*/} status=0
    scripts/debian-root with "${root_of[$release]}" autopkgtest --output-dir="$output" "$dsc" "$package" -- chroot \
        >"$output.log" 2>&1 || status=$?
    grep -E '^(first-lines|autopkgtest .*(PASS|FAIL))' "$output.log"
    if [ $status -ne "$expected" ]; then
        tail -n 40 "$output.log"
        echo "autopkgtest ended with status $status, not $expected"
        return 1
    fi
}

# A .deb of the same name and version whose program is a stand-in: one that
# writes a wrong line, nothing, its lines and then sleeps, or one that
# ignores SIGTERM. debian/tests must fail it (autopkgtest's status 4: a test
# failed) for what it does wrong, saying so, or it is a test that cannot
# fail.
stand_in() { # name, the words the test must fail it with, then the program's text
    local dir=$work/stand-in-$1 package=$work/cpu-heartbeat_${version}_amd64-$1.deb
    mkdir -p "$dir/DEBIAN" "$dir/usr/bin"
    printf 'Package: cpu-heartbeat\nVersion: %s\nArchitecture: amd64\nMaintainer: nobody <nobody@localhost>\nDescription: a wrong program\n' \
        "$version" >"$dir/DEBIAN/control"
    printf '%s\n' "$3" >"$dir/usr/bin/heartbeat"
    chmod 755 "$dir/usr/bin/heartbeat"
    dpkg-deb --root-owner-group --build "$dir" "$package" >/dev/null
    autopkgtest_on "$first" "$package" 4 || return 1
    grep -qF -- "first-lines FAILED: $2" "$work/autopkgtest-$first-${package##*/}.log" ||
        { echo "autopkgtest failed the stand-in $1, but not for '$2'"; return 1; }
    echo "autopkgtest failed the stand-in $1: $2"
}
