# shellcheck shell=bash
# The systemd unit heartbeat@.service in a fresh root of each release
# booted with systemd as its PID 1 (scripts/in-debian-root/service): the
# README's lines for it, as printed, from the install on (nothing runs), the
# instances that name no CPU refused, two copies (each on its CPU, busy as
# watch_activity judges it, which the driver builds first, as a dynamic
# user, silent in the journal), their stop (by SIGTERM, within a second,
# not failed), a copy per CPU, one restarted once killed, systemd-analyze
# verify and security, the one-off systemd-run copy, and the copies
# through an upgrade to the next version, removal and purge; as users meet
# it: typed by a user with sudo, beside a busy loop, ended by its ID,
# confined setting by setting, purged to the files it found, and after a
# reboot.

service_in() { # release, the .deb[, the next version's .deb, by default next_deb's]
    local exchange next=${3:-}
    [ -n "$next" ] || next=$(next_deb) || { echo "$next"; return 1; }
    exchange=$(mktemp -d "$work/service.XXXXXX") && cp "$2" "$exchange/${deb##*/}" && cp "$next" "$exchange/next.deb" &&
        cp "$watch_activity_program" "$exchange/watch_activity" || return 1
    scripts/debian-root boot "${root_of[$1]}" "$exchange" "$in_root/service" \
        "$readme_install" "$readme_unit" "$readme_once" "$readme_security" /exchange/watch_activity /exchange/next.deb
}
# Version N+1, to upgrade to: the source package in a scratch copy, bumped
# as a release bumps it (one_version.py --bump: project()'s VERSION, a new
# entry of debian/changelog, the README's names), built by package-debian
# in the run's own clean root. Built once, by the first check to ask, for
# all; it prints the .deb.
next_deb() {
    local copy=$work/next next began=$SECONDS
    {
        flock 9 || return 1
        [ ! -f "$copy.failed" ] || { echo "the next version's build failed: $copy.log"; return 1; }
        if [ ! -f "$copy.deb" ]; then
            touch "$copy.failed"
            rm -rf "$copy" && dpkg-source --no-check -x "$dsc" "$copy" >/dev/null &&
                next=$(python3 tests/shipped/one_version.py --bump "$copy") || return 1
            (cd "$copy" && env "$(given_roots "$(dirname "${root_of[$first]}")")" "$(apt_cache "$(apt_cache)")" \
                scripts/package-debian amd64) >"$copy.log" 2>&1 || { tail -n 40 "$copy.log"; return 1; }
            ln "$copy/dist/cpu-heartbeat_$next-1_amd64.deb" "$copy.deb" && rm -rf --one-file-system "$copy" "$copy.failed" || return 1
            echo "version $next-1 built by package-debian in $((SECONDS - began)) s" >&2
        fi
    } 9>"$work/next.lock"
    echo "$copy.deb"
}
# The unit's check, itself checked: a .deb whose postinst starts a copy, a
# unit with no CPU affinity, one that sends its lines to the journal, one
# without its confinement, one whose copy is stopped once it starts, one
# that takes any instance, one whose look for the CPU takes "freq", one
# that skips a CPU it lacks in silence, one that leaves a killed copy
# ended; and upgrades to a next version whose copies are not PartOf=
# heartbeat.service, whose postinst restarts the stopped copies as well,
# whose prerm stops none and whose postrm leaves the links of copies enabled.
starts_at_install() { # the unpacked .deb
    # The $1 is the postinst's own.
    # shellcheck disable=SC2016
    printf '#!/bin/sh\nset -e\nif [ "$1" = configure ] && [ -d /run/systemd/system ]; then systemctl start heartbeat@0.service; fi\n' \
        >"$1/DEBIAN/postinst" && chmod 755 "$1/DEBIAN/postinst"
}
unit_changed() { # the unpacked .deb, a sed command for its unit
    local unit=$1/usr/lib/systemd/system/heartbeat@.service
    sed "$2" "$unit" >"$unit.new" && ! cmp -s "$unit" "$unit.new" && mv "$unit.new" "$unit" ||
        { echo "$2 changes nothing of $unit"; return 1; }
}
script_changed() { # the unpacked .deb, the maintainer script, a sed command for it
    local script=$1/DEBIAN/$2
    sed "$3" "$script" >"$script.new" && ! cmp -s "$script" "$script.new" && cat "$script.new" >"$script" && rm "$script.new" ||
        { echo "$3 changes nothing of $script"; return 1; }
}
# Confinement taken away, all but its dynamic user (which the check sees
# first): the namespaces, the protections and the system call filter.
unconfined() { # the unpacked .deb
    unit_changed "$1" '/^PrivateUsers=/,/^SystemCallFilter=~/d'
}
# A postinst that restarts each copy it finds, enabled or loaded, beside
# heartbeat.service, whose restart reaches only those that run.
restarts_every_copy() { # the unpacked .deb
    # The postinst's own words.
    # shellcheck disable=SC2016
    printf '%s\n' 'if [ "$1" = configure ] && [ -n "$2" ]; then' \
        "    for unit in \$(ls /etc/systemd/system/*.wants | grep '^heartbeat@') \$(systemctl list-units --all --plain --no-legend 'heartbeat@*' | cut -d ' ' -f 1); do" \
        '        systemctl restart "$unit" || true' '    done' 'fi' >>"$1/DEBIAN/postinst"
}
wrong_unit() { # the name, the words its refusal says, how the .debs are made wrong, and its arguments
    wrong_service "$1" "$2" both "${@:3}"
}
# The installed version as built, the next one made wrong.
wrong_upgrade() { # the name, the words its refusal says, how the next .deb is made wrong, and its arguments
    wrong_service "$1" "$2" next "${@:3}"
}
wrong_service() { # the name, the words, both or next, how the .deb is made wrong, and its arguments
    local wrong_in=$work/wrong-unit-$1 name=$1 words=$2 which=$3 next installed
    shift 3
    next=$(next_deb) || { echo "$next"; return 1; }
    rm -rf "$wrong_in" && mkdir -p "$wrong_in" && deb=$next rebuilt "$name-next" "$@" || return 1
    installed=$deb
    if [ "$which" = both ]; then rebuilt "$name" "$@" && installed=$wrong_in/$name.deb || return 1; fi
    refuses "$name" "$words" service_in "$first" "$installed" "$wrong_in/$name-next.deb"
}
# The README's stop line as a user without root's rights would type it,
# its sudo lost.
readme_unit_without_stop_sudo() {
    readme_unit=${readme_unit//sudo systemctl stop/systemctl stop} service_in "$first" "$deb"
}
