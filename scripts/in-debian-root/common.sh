# shellcheck shell=sh
# What every script of the suite shares, in POSIX sh: scripts/lib.sh
# sources it for the scripts of scripts/, and the scripts that run inside a
# Debian root, which cannot source lib.sh (bash), source it from the copy of
# this folder there.

# fail WHY: the script stops, saying so in the one form the job runner
# (scripts/lib.sh) reads as a failure, whatever its status: "=== SCRIPT
# FAILED: WHY".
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
