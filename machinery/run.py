"""The one way the machinery runs a command: with a deadline, in a process
group of its own, so that a command that waits on what never comes (an
engine converging on a broken image, a registry that does not answer) is
ended with all it started and says what it waited for, and nothing a step
started in the background outlives it.

ctest and pytest end the test they time out, but not what it left running
in other process groups; so every command started here is ended here too,
at the interpreter's exit (Ctrl+C's KeyboardInterrupt unwinds to it) and on
SIGTERM or SIGHUP.
"""
import atexit
import os
import select
import shlex
import signal
import subprocess
import sys
import threading
import time


DEADLINE = 600
"""Seconds any command may take unless its caller says otherwise."""

_started = []


class Failure(Exception):
    """A step or a check that failed; its message says why."""


def fail(message):
    raise Failure(message)


def _environment(env):
    if env is None:
        return None
    merged = dict(os.environ)
    for name, value in env.items():
        if value is None:
            merged.pop(name, None)
        else:
            merged[name] = str(value)
    return merged


def _words(command):
    return [str(word) for word in command]


def _signal_group(process, grace=10):
    """SIGTERM to the command's group, SIGKILL to what is left after grace
    seconds; SIGCONT too, as a command stopped on the terminal ends on
    SIGTERM only once continued. Whoever waits for the command reaps it."""
    for sent in (signal.SIGTERM, signal.SIGCONT):
        try:
            os.killpg(process.pid, sent)
        except ProcessLookupError:
            return
    # A pidfd polled for the grace: wait()'s own sleeps, which fails under faketime.
    try:
        descriptor = os.pidfd_open(process.pid)
    except ProcessLookupError:
        descriptor = None
    if descriptor is not None:
        try:
            poller = select.poll()
            poller.register(descriptor, select.POLLIN)
            poller.poll(grace * 1000)
        finally:
            os.close(descriptor)
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def _end_group(process):
    _signal_group(process)
    process.wait()


def _tail(text, lines=20):
    return "\n".join((text or "").rstrip().splitlines()[-lines:])


def run(command, *, within=DEADLINE, check=True, capture=False, cwd=None, env=None, input=None, stdout=None,
        stderr=None):
    """Runs command to its end, or for within seconds at most, and returns
    its CompletedProcess (text). capture keeps its output; check makes a
    status other than 0 a Failure."""
    words = _words(command)
    if capture:
        stdout = stderr = subprocess.PIPE
    process = subprocess.Popen(words, cwd=cwd, env=_environment(env), text=True, start_new_session=True,
                               stdin=subprocess.PIPE if input is not None else subprocess.DEVNULL,
                               stdout=stdout, stderr=stderr)
    _started.append(process)
    # The command is waited for by a thread of its own, and the deadline is
    # the join's: communicate()'s own deadline sleeps in steps, and under
    # faketime (check-reproducible's clock a year ahead) Python's sleep
    # fails (EINVAL), where a lock's timed wait does not.
    given = {}
    waiter = threading.Thread(target=lambda: given.update(output=process.communicate(input)), daemon=True)
    waiter.start()
    try:
        # In short joins: a signal's handler runs between two, not within one.
        end_at = time.monotonic() + within
        while waiter.is_alive() and time.monotonic() < end_at:
            waiter.join(min(0.2, max(0, end_at - time.monotonic())))
        if waiter.is_alive():
            _signal_group(process)
            waiter.join()
            said = _tail("".join(part or "" for part in given.get("output", ())))
            raise Failure(f"no end within {within} s of: {shlex.join(words)}" + (f"\n{said}" if said else ""))
        out, err = given["output"]
    except Failure:
        raise
    except BaseException:
        # Ctrl+C's KeyboardInterrupt, or a signal's exit: the command's group
        # gets no signal of the terminal's, being in a session of its own.
        # The waiter, still waiting, reaps it: two waits of one process race.
        _signal_group(process)
        raise
    finally:
        if process in _started:
            _started.remove(process)
    # What the command left running in its group ends with it.
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass
    result = subprocess.CompletedProcess(words, process.returncode, out, err)
    if check and result.returncode != 0:
        said = _tail(err if capture else "")
        raise Failure(f"{shlex.join(words)} failed with status {result.returncode}" + (f":\n{said}" if said else ""))
    return result


def start(command, *, env=None, cwd=None, stdout=None, stderr=None):
    """Starts command in the background, in a process group of its own,
    reading nothing; end() ends it with its group, as the exit does every
    one still running."""
    process = subprocess.Popen(_words(command), cwd=cwd, env=_environment(env), start_new_session=True,
                               stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr)
    _started.append(process)
    return process


def end(process):
    _end_group(process)
    if process in _started:
        _started.remove(process)


def _end_all():
    while _started:
        end(_started[-1])


def _ended_by(number, frame):
    _end_all()
    sys.exit(128 + number)


atexit.register(_end_all)
for _signal in (signal.SIGTERM, signal.SIGHUP):
    if signal.getsignal(_signal) == signal.SIG_DFL:
        signal.signal(_signal, _ended_by)


def wait_until(predicate, within, what):
    """The predicate's first true value, tried every twentieth of a second
    for within seconds; else a Failure saying what was waited for."""
    end_at = time.monotonic() + within
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= end_at:
            raise Failure(f"not within {within} s: {what}")
        time.sleep(0.05)


def need_packages(*names):
    """Installs the Debian packages named that this machine lacks: as root
    directly, otherwise through sudo; with neither, says the command to run.
    A package of another architecture (NAME:i386) adds it first."""
    missing = [name for name in names
               if run(["dpkg-query", "-W", "-f=${db:Status-Status}", name], check=False,
                      capture=True).stdout != "installed"]
    if not missing:
        return
    steps = []
    if any(name.endswith(":i386") for name in missing) and "i386" not in run(
            ["dpkg", "--print-foreign-architectures"], capture=True).stdout.split():
        steps.append(["dpkg", "--add-architecture", "i386"])
    steps += [["apt-get", "update", "-q"], ["apt-get", "install", "-y", "-q", *missing]]
    as_root = []
    if os.geteuid() != 0:
        if run(["sh", "-c", "command -v sudo"], check=False, capture=True).returncode != 0:
            fail(f"This needs Debian packages the machine lacks: {' '.join(missing)}\n"
                 f"Run this as root, then run it again:\n  {' && '.join(shlex.join(step) for step in steps)}")
        as_root = ["sudo"]
    print(f"=== Installing: {' '.join(missing)}", flush=True)
    for step in steps:
        run([*as_root, "env", "DEBIAN_FRONTEND=noninteractive", *step], within=1800)
