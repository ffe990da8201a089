# shellcheck shell=bash
# PID 1 outside a container: the README's line that runs the program under
# Debian's tini in a PID namespace of its own, with this CPU's tarball.

# The README's line for PID 1 outside a container, as printed but for sudo
# (the check is root already, and Debian's sudo may be absent), with the
# static program of this machine's tarball on the PATH and Debian's tini:
# tini is PID 1 of a PID namespace and the program its child; SIGTERM to
# tini ends the program, and the line with SIGTERM's status (143 in a
# shell); nothing of it is left.
init_outside() {
    local line words=() target tarball bin pid init child status first
    line=$(readme_line "sudo unshare ")
    check $? "README: \"$line\" (sudo unshare)" "no such line under Containers"
    target=$(target_columns target deb | awk -v deb="$(dpkg --print-architecture)" '$2 == deb { print $1 }')
    tarball=dist/$name-$version-$target.tar.gz
    mkdir -p "$work/tarball"
    tar -xzf "$tarball" -C "$work/tarball" && bin=$(find "$work/tarball" -path '*/bin/heartbeat' -type f -printf '%h\n' -quit) && [ -n "$bin" ]
    check $? "$tarball unpacked: its bin/heartbeat put on the PATH" "no bin/heartbeat in it"
    read -ra words <<<"${line#sudo }"
    PATH=$bin:$PATH "${words[@]}" >"$work/outside.log" 2>"$work/outside.err" &
    pid=$!
    wait_until 30 "tini and its child's first lines (pid $pid)" tini_child_writing
    first=$(first_lines_exact <"$work/outside.log") && first="its first lines exact"
    [ "$(cat "/proc/$init/comm" 2>/dev/null)" = tini ] && [ "$(field "$init" NSpid | awk '{ print $NF }')" = 1 ] &&
        [ "$(readlink "/proc/$child/exe")" = "$bin/heartbeat" ] && [ "$first" = "its first lines exact" ]
    check $? "${words[*]}: tini is PID 1 of its namespace, $bin/heartbeat its child, writing \"Starting\\nAnother million\\n\"" \
        "init '$init' ($(cat "/proc/$init/comm" 2>&1), NSpid $(field "$init" NSpid)), child '$child' ($(readlink "/proc/$child/exe" 2>&1)); $first; $(head -c 200 "$work/outside.err")"
    [ -n "$init" ] && kill -TERM "$init"
    wait_until 10 "${words[*]} (pid $pid) to end" job_ended "$pid"
    # Should tini not end, the namespace does, with its PID 1.
    kill -0 "$pid" 2>/dev/null && [ -n "$init" ] && kill -KILL "$init"
    wait "$pid"
    status=$?
    [ "$status" = 143 ] && [ -n "$child" ] && { [ ! -e "/proc/$child" ] || [ "$(awk '{ print $3 }' "/proc/$child/stat" 2>/dev/null)" = Z ]; }
    check $? "${words[*]}: SIGTERM to tini ends it with status 143, and the program with it" \
        "status $status; the program ($child): $(cat "/proc/$child/comm" 2>&1)"
}
# init_outside's tini (init) and its child, as far as they are there yet:
# true once the child has written its first lines, or the line has ended.
tini_child_writing() {
    init=$(cat "/proc/$pid/task/$pid/children" 2>/dev/null) init=${init% }
    child=$(cat "/proc/$init/task/$init/children" 2>/dev/null) child=${child% }
    { [ -n "$child" ] && [ "$(wc -c <"$work/outside.log")" -ge 25 ]; } || ! kill -0 "$pid" 2>/dev/null
}

pid1_checks() {
    check_part "PID 1 outside a container" "tini is PID 1 of its namespace" "SIGTERM to tini ends it"
    echo "=== PID 1 outside a container: the README's line with Debian's tini"
    init_outside
}
