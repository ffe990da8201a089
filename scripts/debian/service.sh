# shellcheck shell=bash
# The systemd unit heartbeat@.service in a fresh root of each release
# booted with systemd as its PID 1 (scripts/in-debian-root/service): the
# README's lines for it, as printed, from the install on (nothing runs), two
# copies (each on its CPU, busy as watch_activity judges it, which the
# driver builds first, as a dynamic user, silent in the journal), their
# stop (by SIGTERM, within a second, not failed), systemd-analyze verify
# and security, the one-off systemd-run copy, and purge; as users meet it:
# typed by a user with sudo, beside a busy loop, ended by its ID, confined
# setting by setting, purged to the files it found, and after a reboot.

service_in() { # release, the .deb
    local exchange
    exchange=$(mktemp -d "$work/service.XXXXXX") && cp "$2" "$exchange/${deb##*/}" &&
        cp "$watch_activity_program" "$exchange/watch_activity" || return 1
    scripts/debian-root boot "${root_of[$1]}" "$exchange" "$in_root/service" \
        "$readme_install" "$readme_unit" "$readme_once" "$readme_security" /exchange/watch_activity
}
# The unit's check, itself checked: a .deb whose postinst starts a copy, a
# unit with no CPU affinity, one that sends its lines to the journal, one
# without its confinement, and one whose copy is stopped once it starts.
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
# Confinement taken away, all but its dynamic user (which the check sees
# first): the namespaces, the protections and the system call filter.
unconfined() { # the unpacked .deb
    unit_changed "$1" '/^PrivateUsers=/,/^SystemCallFilter=~/d'
}
wrong_unit() { # the name, the words its refusal says, how the .deb is made wrong, and its arguments
    local wrong_in=$work/wrong-unit-$1 name=$1 words=$2
    shift 2
    rm -rf "$wrong_in" && mkdir -p "$wrong_in" && rebuilt "$name" "$@" || return 1
    refuses "$name" "$words" service_in "$first" "$wrong_in/$name.deb"
}
# The README's stop line as a user without root's rights would type it,
# its sudo lost.
readme_unit_without_stop_sudo() {
    readme_unit=${readme_unit//sudo systemctl stop/systemctl stop} service_in "$first" "$deb"
}
