"""The judge of busy, asleep or stopped that the checks outside C++ ask
(child_process/watch_activity), given processes that do each thing for
sure, watched for a second and for less: its verdict word and its status
must be what the process did, whatever the load. A sleeper watched for a
second must never be busy, nor a starved writer asleep.

    watch_activity_verdicts.py WATCHER
"""
import os
import signal
import subprocess
import sys
import time

import keeper
from checks import check, summary

WATCHER = sys.argv[1] if len(sys.argv) > 1 else None

# What runs, how its output is left, what is done to it once started, and
# the verdict it must get (with status 0 for busy, 1 otherwise).
CASES = [
    ("a busy loop", ["/bin/sh", "-c", "while :; do :; done"], None, None, "busy"),
    ("a writer on a full pipe", ["/bin/dd", "if=/dev/zero", "bs=4096"], "pipe", None, "busy"),
    ("a sleeper", ["/bin/sleep", "1000"], None, None, "sleeps"),
    ("a reader of its input", ["/bin/dd", "bs=1"], "pipe-in", None, "sleeps"),
    ("a stopped busy loop", ["/bin/sh", "-c", "while :; do :; done"], None, signal.SIGSTOP, "stopped"),
    ("a process that has ended", ["/bin/true"], None, "reaped", "gone"),
]
WATCHED = ["1", "0.3"]


def verdict(pid, seconds):
    run = subprocess.run([WATCHER, str(pid), seconds], capture_output=True, text=True, timeout=60)
    return run.returncode, run.stdout.strip() + run.stderr.strip()


def main():
    if not WATCHER:
        check(False, "the judge's verdicts", "no watcher given")
        return summary("watch_activity's verdicts")
    for what, argv, output, then, expected in CASES:
        read_end, write_end = os.pipe()
        streams = {"stdout": write_end} if output == "pipe" else {"stdin": read_end} if output == "pipe-in" else {}
        kept = keeper.Kept(argv, "/", os.environ, **streams)
        try:
            if then == "reaped":
                while kept.poll() is None:
                    time.sleep(0.01)
            elif then is not None:
                os.kill(kept.pid, then)
            # Settled: the shell's loop or dd in what it does for good.
            time.sleep(0.3)
            for seconds in WATCHED:
                status, said = verdict(kept.pid, seconds)
                check(said.startswith(expected + ": ") and status == (0 if expected == "busy" else 1),
                      f"{what}, watched {seconds} s: {expected}", f"it said (status {status}) {said}")
        finally:
            kept.end()
            os.close(read_end)
            os.close(write_end)
    run = subprocess.run([WATCHER], capture_output=True, text=True)
    check(run.returncode == 2 and "usage" in run.stderr, "asked wrongly, it says how to ask, status 2",
          f"status {run.returncode}: {run.stderr.strip()}")
    return summary("watch_activity's verdicts")


if __name__ == "__main__":
    sys.exit(main())
