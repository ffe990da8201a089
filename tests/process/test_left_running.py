"""No copy of the build's program is still running once the tests that start
it have ended; each copy found is ended, by its pid (ctest: left_running,
the cleanup of the fixture program_runs).

A copy is a process whose executable is the program, or an emulator's whose
arguments name it: one a name begins with that starts a target's programs
here (targets.tsv's runners: qemu's programs, wine's loaders) or with
wine's, which the README's cmd examples start it through.
"""
import os
import shutil
import signal
import subprocess
import time

import pytest

from machinery import targets
from machinery.run import end, start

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


def found_within(program, pid, seconds=10):
    """Whether copies() finds the process once it has started (exec'd)."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if pid in [found for found, _ in copies(program)]:
            return True
        time.sleep(0.05)
    return False


def test_a_copy_through_an_emulator_is_found(program, tmp_path):
    """The nearest copy the check must not miss: a process whose executable
    is named as an emulator (a shell copied as wine) with the program among
    its arguments."""
    emulator = tmp_path / "wine-stand-in"
    shutil.copy("/bin/sh", emulator)
    copy = start([emulator, "-c", "sleep 60", os.path.realpath(program)])
    try:
        assert found_within(os.path.realpath(program), copy.pid), f"{copy.pid} not found among {copies(program)}"
    finally:
        end(copy)


def test_a_copy_of_the_program_itself_is_found(program, runner):
    """A copy as the tests start one: the program, through what runs the
    target's programs here (qemu's program, wine's loader) where it needs
    one. Not under wine: a copy there needs the tests' wine prefix, which
    the fixture's cleanup may have ended (its copies are found as the
    emulator's above)."""
    with open(program, "rb") as file:
        if file.read(4) != b"\x7fELF":
            pytest.skip("a Windows program: its copies run through wine's loader")
    copy = start([*runner, program], stdout=subprocess.DEVNULL)
    try:
        assert found_within(os.path.realpath(program), copy.pid), f"{copy.pid} not found among {copies(program)}"
    finally:
        end(copy)


def test_no_copy_left_running(program):
    left = copies(os.path.realpath(program))
    for pid, _ in left:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    assert not left, "still running after its tests: " + "; ".join(f"pid {pid}: {command}" for pid, command in left)
