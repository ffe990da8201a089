# shellcheck shell=sh
# What the scripts that run inside a Debian root share, in POSIX sh, as a
# root has no Python (their one fail, their one wait, their one reading of
# the program's first bytes, their one reading of a list of CPUs): each
# sources it from the copy of this folder there, as debian/tests/first-lines
# does from the source tree.

# fail WHY: the script stops, saying so in one form, which the checks that
# ran it quote from: "=== SCRIPT FAILED: WHY".
fail() {
    echo "=== ${0##*/} FAILED: $*" >&2
    exit 1
}

# wait_until SECONDS WHAT COMMAND...: runs COMMAND every twentieth of a
# second until it succeeds, and fails, saying what it waited for, if it has
# not within SECONDS: the one wait of the scripts. A wait that is over once what it waits on has gone (a
# process, an engine) says so in COMMAND, and the caller then says why.
wait_until() {
    # The clock's whole seconds: one more, so that the wait is never short.
    wait_until_end=$(($(date +%s) + $1 + 1)) wait_until_what="$1 s for $2"
    shift 2
    until "$@"; do
        if [ "$(date +%s)" -ge "$wait_until_end" ]; then
            echo "waited $wait_until_what, in vain" >&2
            return 1
        fi
        sleep 0.05
    done
}

# first_lines_exact [COUNT]: whether standard input starts with the
# program's first lines exactly, byte for byte: "Starting" and COUNT lines
# "Another million" (by default one), each ending in a line feed. Where not,
# it prints what those bytes were, in hex, and fails: in hex each byte is a
# word of its own, where od's character columns would let the squeeze of
# blanks hide a space moved within a line. The shell's one reading
# of the first bytes, for every check that runs the program.
first_lines_exact() {
    first_lines_count=${1:-1}
    first_lines_size=$((9 + 16 * first_lines_count))
    first_lines_wanted=$({
        printf 'Starting\n'
        while [ "$first_lines_count" -gt 0 ]; do
            printf 'Another million\n'
            first_lines_count=$((first_lines_count - 1))
        done
    } | od -An -v -tx1 | tr -s ' \n' ' ')
    first_lines_got=$(head -c "$first_lines_size" | od -An -v -tx1 | tr -s ' \n' ' ')
    [ "$first_lines_got" = "$first_lines_wanted" ] && return 0
    echo "its first $first_lines_size bytes are${first_lines_got:+:}${first_lines_got:- none}"
    return 1
}

# cpu_list LIST: the CPUs of a list as the kernel and taskset write it
# ("0-3,8,10-11"), one a line, in the list's order.
cpu_list() {
    echo "$1" | tr ',' '\n' | awk -F- 'NF { for (i = $1; i <= (NF > 1 ? $2 : $1); i++) print i }'
}
