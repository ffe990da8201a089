"""Fails if any copy of the build's program is still running once the tests
that start it have ended, and ends each copy it names, by its pid.

    left_running.py PROGRAM

A copy is a process whose executable is PROGRAM, or an emulator's whose
arguments name PROGRAM: one a name begins with that starts a target's
programs here (targets.tsv's runners: qemu's programs, wine's loaders) or
with wine's, which the README's cmd examples start it through.
"""
import os
import signal
import sys

from machinery import targets
from checks import check_failures, summary

EMULATORS = tuple(sorted({"wine"} | {os.path.basename(runner[0]) for runner in map(targets.runner, targets.rows())
                                      if runner}))


def copies(program):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            exe = os.readlink(f"/proc/{entry}/exe")
            with open(f"/proc/{entry}/cmdline", "rb") as cmdline:
                words = [word.decode(errors="replace") for word in cmdline.read().split(b"\0")]
        except OSError:
            continue
        emulated = os.path.basename(exe).startswith(EMULATORS) and program in words
        if exe == program or emulated:
            found.append((int(entry), " ".join(words).strip()))
    return found


def main(program):
    left = copies(os.path.realpath(program))
    check_failures([f"still running after its tests: pid {pid}: {command}" for pid, command in left],
                   f"no copy of {program} left running")
    for pid, command in left:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    return summary("left running")


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
