"""The one way the machinery runs a command: it ends by its deadline, saying
what it waited for, and nothing it started outlives it, however the
machinery's own process ends."""
import os
import signal
import subprocess
import sys
import time

import pytest

from machinery.run import Failure, run, wait_until


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def test_a_command_within_its_deadline_gives_its_output():
    assert run(["sh", "-c", "sleep 0.2; echo done"], within=30, capture=True).stdout == "done\n"


def test_a_command_past_its_deadline_is_ended_and_says_what_it_waited_for():
    began = time.monotonic()
    with pytest.raises(Failure, match=r"^no end within 1 s of: sh -c 'echo waiting; sleep 60'\nwaiting$"):
        run(["sh", "-c", "echo waiting; sleep 60"], within=1, capture=True)
    assert time.monotonic() - began < 30


@pytest.mark.parametrize("status", [1, 2, 124])
def test_a_failed_command_says_its_status_and_its_errors(status):
    with pytest.raises(Failure, match=rf"failed with status {status}:\nwhy$"):
        run(["sh", "-c", f"echo why >&2; exit {status}"], capture=True)
    assert run(["sh", "-c", f"exit {status}"], check=False).returncode == status


def test_what_a_command_left_in_its_group_ends_with_it(tmp_path):
    run(["sh", "-c", f"sleep 300 >/dev/null 2>&1 & echo $! >{tmp_path / 'pid'}"])
    pid = int((tmp_path / "pid").read_text())
    assert wait_until(lambda: not alive(pid), 10, "the command's leftover to end")


# The machinery's process ended each way: what its commands started ends too.
ENDINGS = [("SIGTERM", signal.SIGTERM), ("SIGHUP", signal.SIGHUP), ("Ctrl+C's SIGINT", signal.SIGINT)]


@pytest.mark.parametrize("what, sent", ENDINGS, ids=[case[0] for case in ENDINGS])
def test_what_runs_ends_when_the_machinery_is_ended(tmp_path, what, sent):
    script = (f"from machinery.run import run, start\n"
              f"start(['sleep', '300'])\n"
              f"run(['sh', '-c', 'sleep 300 & echo $! >{tmp_path / 'pid'}; wait'])\n")
    # With SIGINT's default action whatever the test was started with (a
    # shell's background job ignores it), as a terminal's command has it.
    machinery = subprocess.Popen([sys.executable, "-c", script], start_new_session=True,
                                 preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        wait_until(lambda: (tmp_path / "pid").exists() and (tmp_path / "pid").read_text().strip(), 30,
                   "the command to start")
        sleeper = int((tmp_path / "pid").read_text())
        children = [int(pid) for pid in subprocess.run(["pgrep", "-P", str(machinery.pid)],
                                                        capture_output=True, text=True).stdout.split()]
        machinery.send_signal(sent)
        assert machinery.wait(30) != 0
        assert wait_until(lambda: not alive(sleeper) and not any(map(alive, children)), 15,
                          f"what it started to end on {what}")
    finally:
        if machinery.poll() is None:
            os.killpg(machinery.pid, signal.SIGKILL)
            machinery.wait()


def test_wait_until_says_what_it_waited_for():
    assert wait_until(lambda: 7, 1, "seven") == 7
    with pytest.raises(Failure, match=r"^not within 0.2 s: nothing$"):
        wait_until(lambda: 0, 0.2, "nothing")
