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

import targets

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
    for pid, command in left:
        print(f"FAILED: still running after its tests: pid {pid}: {command}")
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    if not left:
        print(f"ok: no copy of {program} left running")
    return 1 if left else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
