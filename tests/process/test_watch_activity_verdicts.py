"""The judge of busy, asleep or stopped that the checks outside C++ ask
(child_process/watch_activity), given processes that do each thing for
sure, watched for a second and for less: its verdict word and its status
must be what the process did, whatever the load. A sleeper watched for a
second must never be busy, nor a starved writer asleep (ctest:
watch_activity_verdicts).
"""
import os
import re
import signal
import subprocess
import time

import pytest

from machinery import keeper

# What runs, how its output is left, what is done to it once started, the
# state the kernel shows it in once it does that for good (R running or
# waiting for a CPU, S asleep, T stopped; None: reaped), and the verdict it
# must get (with status 0 for busy, 1 otherwise).
CASES = [
    ("a busy loop", ["/bin/sh", "-c", "while :; do :; done"], None, None, "R", "busy"),
    ("a writer on a full pipe", ["/bin/dd", "if=/dev/zero", "bs=4096"], "pipe", None, "S", "busy"),
    ("a sleeper", ["/bin/sleep", "1000"], None, None, "S", "sleeps"),
    ("a reader of its input", ["/bin/dd", "bs=1"], "pipe-in", None, "S", "sleeps"),
    ("a stopped busy loop", ["/bin/sh", "-c", "while :; do :; done"], None, signal.SIGSTOP, "T", "stopped"),
    ("a process that has ended", ["/bin/true"], None, "reaped", None, "gone"),
]
WATCHED = ["1", "0.3"]


def settled(pid, program, state):
    """Waits, for up to a minute however loaded the machine, until the
    process runs program and the kernel has shown it in state for a tenth of
    a second: a program on its way there (exec, its first writes) is not yet
    what the case says it is."""
    since, deadline = None, time.monotonic() + 60
    while time.monotonic() < deadline:
        try:
            ours = os.readlink(f"/proc/{pid}/exe") == os.path.realpath(program)
            with open(f"/proc/{pid}/stat", encoding="utf-8") as file:
                now = file.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            ours, now = False, None
        since = (since or time.monotonic()) if ours and now == state else None
        if since and time.monotonic() - since >= 0.1:
            return True
        time.sleep(0.01)
    return False


def verdict(watcher, pid, seconds):
    run = subprocess.run([watcher, str(pid), seconds], capture_output=True, text=True, timeout=60)
    return run.returncode, run.stdout.strip() + run.stderr.strip()


@pytest.mark.parametrize("seconds", WATCHED)
@pytest.mark.parametrize("what, argv, output, then, state, expected", CASES, ids=[case[0] for case in CASES])
def test_verdict(what, argv, output, then, state, expected, seconds, watcher):
    read_end, write_end = os.pipe()
    streams = {"stdout": write_end} if output == "pipe" else {"stdin": read_end} if output == "pipe-in" else {}
    kept = keeper.Kept(argv, "/", os.environ, **streams)
    try:
        if then == "reaped":
            while kept.poll() is None:
                time.sleep(0.01)
        elif then is not None:
            # Signalled once it runs its loop, not on its way to it.
            settled(kept.pid, argv[0], "R")
            os.kill(kept.pid, then)
        if state:
            assert settled(kept.pid, argv[0], state), f"it never settled in state {state} within a minute"
        status, said = verdict(watcher, kept.pid, seconds)
        assert said.startswith(expected + ": ") and status == (0 if expected == "busy" else 1), \
            f"it said (status {status}) {said}"
    finally:
        kept.end()
        os.close(read_end)
        os.close(write_end)


def test_ended_partway_is_gone(watcher):
    """A busy loop that ends two thirds of the way through a watch of three
    seconds is gone, though most looks saw it busy: the judge's line for an
    ended process lies at one look, not at most of them."""
    argv = ["/bin/sh", "-c", "while :; do :; done"]
    kept = keeper.Kept(argv, "/", os.environ)
    try:
        settled(kept.pid, argv[0], "R")
        watching = subprocess.Popen([watcher, str(kept.pid), "3"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                    text=True)
        try:
            time.sleep(2)
            os.kill(kept.pid, signal.SIGKILL)
            said = watching.communicate(timeout=60)[0].strip()
        finally:
            if watching.poll() is None:
                watching.kill()
                watching.wait()
        looks = {name: int(count) for count, name in re.findall(r"(\d+) looks (running|gone)", said)}
        assert said.startswith("gone: ") and watching.returncode == 1 and looks.get("running", 0) > 0, \
            f"it said (status {watching.returncode}) {said}"
    finally:
        kept.end()


def test_asked_wrongly_it_says_how_to_ask(watcher):
    run = subprocess.run([watcher], capture_output=True, text=True, timeout=60)
    assert run.returncode == 2 and "usage" in run.stderr, f"status {run.returncode}: {run.stderr.strip()}"
