"""The checks of the project's own scripts, themselves checked: each is fed
what it must refuse, beside what it must pass, in a folder of its own.

    wrong_scripts.py jobs SOURCE       the job runner (scripts/lib.sh), given
                                       jobs that pass and jobs that fail, some
                                       with their status hidden, with
                                       JOBS_STOP both ways; and in a
                                       terminal, jobs that read it and
                                       Ctrl+C typed, and where colour is
                                       forced (MAKE_TERMOUT)
    wrong_scripts.py parts SOURCE      the checks made one by one, in parts
                                       (lib.sh's check, check_part,
                                       checks_summary), given a part dropped,
                                       a part cut short and a failed check;
                                       and the Python checks' reporter
                                       (scripts/checks.py), given failed
                                       checks and a run of none

SOURCE is the checkout. Every case prints ok or FAILED and what it saw; a
check that passes what it must refuse fails the test. What a case starts
ends with it, and with the test however it ends (child_process/keeper.py).
"""
import os
import re
import select
import subprocess
import sys
import tempfile
import time

import checks
from machinery.keeper import Kept

# Seconds a case may take at most: a state, not a speed (a sound case takes
# well under one). A stage's stub that stands for a job still running takes
# STILL_RUNNING unless the runner ends it first.
DEADLINE = 120
STILL_RUNNING = 30


def run(argv, cwd, env=None):
    """argv's status and everything it wrote, standard error among it; env
    changes the test's environment (None: a variable left out)."""
    environment = dict(os.environ)
    for name, value in (env or {}).items():
        environment.pop(name, None)
        if value is not None:
            environment[name] = value
    with tempfile.TemporaryFile() as output:
        kept = Kept(argv, cwd, environment, stdout=output.fileno(), stderr=output.fileno())
        try:
            deadline = time.monotonic() + DEADLINE
            while kept.poll() is None and time.monotonic() < deadline:
                time.sleep(0.05)
            status = kept.poll()
        finally:
            kept.end()
        output.seek(0)
        said = output.read().decode(errors="replace")
    if status is None:
        return None, said + f"\n(still running after {DEADLINE} s)"
    return os.waitstatus_to_exitcode(status), said


def library(source, cwd, commands, *arguments, env=None):
    """commands in bash, after the checkout's scripts/lib.sh; $1... are the
    arguments."""
    script = f'. {source}/scripts/lib.sh || exit 99\n{commands}'
    return run(["bash", "-c", script, "wrong-scripts", *arguments], cwd, env)


def checkout(work, files):
    """The files written in the folder, which becomes a git checkout that
    holds them: the scripts' checks read git's list of files."""
    for name, text in files.items():
        with open(os.path.join(work, name), "w", encoding="utf-8") as file:
            file.write(text)
    subprocess.run(["git", "init", "-q", work], check=True)
    subprocess.run(["git", "-C", work, "add", "-A"], check=True)


def library_cases(source, cases, commands, refused_with):
    """Each case (what, whether it must pass, the arguments, the files):
    the library's commands in a checkout of those files alone; a case
    refused must say refused_with."""
    for what, passes, arguments, files in cases:
        with tempfile.TemporaryDirectory(prefix="heartbeat-wrong-scripts-") as work:
            checkout(work, files)
            status, said = library(source, work, commands, *arguments)
        good = (status == 0) == passes and (passes or refused_with in said)
        verdict(what, passes, good, f"status {status}: {said}")


def verdict(what, passes, good, said):
    """Reports what a case is and whether the check passed or refused it as
    it must; what it said where not."""
    must = "passed" if passes else "refused"
    return checks.check(good, f"{what}: {must}", f"it was not; it said:\n{said}")


# --- the job runner ----------------------------------------------------------

CTEST_LISTED = "echo 'Total Tests: 4'; "
# Each job: what it is, its shell, whether the runner must pass it.
JOBS = [
    ("a job that passes", "echo fine", True),
    ("a ctest run of all it listed", CTEST_LISTED + "echo '100% tests passed, 0 tests failed out of 4'", True),
    ("a job that exits 1 with no FAILED line", "echo working; exit 1", False),
    ("a ctest run with a failed test, its status hidden",
     CTEST_LISTED + "echo '75% tests passed, 1 tests failed out of 4'; echo 'The following tests FAILED:'; "
     "echo '  3 - lines (Failed)'; false || true", False),
    ("a ctest run of fewer tests than listed", CTEST_LISTED + "echo '100% tests passed, 0 tests failed out of 3'",
     False),
    ("a ctest run cut short: tests listed, no summary", CTEST_LISTED + "echo 'Test #1: lines'", False),
    # The counts of a whole configuration, just across the line.
    ("a ctest run of all 100 it listed",
     "echo 'Total Tests: 100'; echo '100% tests passed, 0 tests failed out of 100'", True),
    ("a ctest run of one test fewer than its 100",
     "echo 'Total Tests: 100'; echo '100% tests passed, 0 tests failed out of 99'", False),
    ("a ctest run of one test more than its 100",
     "echo 'Total Tests: 100'; echo '100% tests passed, 0 tests failed out of 101'", False),
    ("a ctest run of 100 of the 1000 it listed",
     "echo 'Total Tests: 1000'; echo '100% tests passed, 0 tests failed out of 100'", False),
    ("a ctest run of 99% of 100, one failed, its status hidden",
     "echo 'Total Tests: 100'; echo '99% tests passed, 1 tests failed out of 100'", False),
    ("a check that says '=== x FAILED', its status hidden", "{ echo '=== x FAILED: wrong' >&2; false; } || true",
     False),
    ("a check that says 'FAILED: ...'", "echo 'FAILED: a wrong line'", False),
    ("a checks' summary with failures", "echo 'checks: 3 passed, 1 failed'", False),
    ("a Python check that says 'FAILED: ...', its status 0", "python3 -c 'import checks; checks.check(False, \"a\")'",
     False),
    ("a Python check whose every check passed",
     "python3 -c 'import sys, checks; checks.check(True, \"a\"); sys.exit(checks.summary(\"c\"))'", True),
]

# A job, and once it has ended (a zombie, or reaped) one beside it: bash's
# table of jobs has lost the first by then. Then the runner's verdicts:
# jobs_wait's and jobs_summary's statuses, and each job's lines.
RUNNER = """
JOBS_LOGS=$PWD/logs JOBS_STOP=$2 JOBS_MAX=0
job_start case bash -c "$1"
until [ ! -e /proc/$!/stat ] || [ "$(sed 's/.*) //' /proc/$!/stat | cut -c 1)" = Z ]; do sleep 0.01; done
job_start beside bash -c "$3"
jobs_wait
echo "jobs_wait: $?"
jobs_must_pass=(case beside)
jobs_summary
echo "jobs_summary: $?"
"""


def check_jobs(source):
    for what, shell, passes in JOBS:
        for stop in ("false", "true"):
            # Where the runner must stop at the failure, the job beside is
            # still running then, and must be ended; else it passes.
            ended = stop == "true" and not passes
            beside = f"sleep {STILL_RUNNING}; echo beside ran to its end" if ended else "echo beside passes"
            with tempfile.TemporaryDirectory(prefix="heartbeat-wrong-jobs-") as work:
                status, said = library(source, work, RUNNER, shell, stop, beside)
                beside_log = read(os.path.join(work, "logs", "beside.log"))
            want = [f"jobs_wait: {0 if passes else 1}", f"jobs_summary: {0 if passes else 1}",
                    "=== case: passed in" if passes else "=== case FAILED (status",
                    "=== passed: case (" if passes else "=== FAILED: case (log:",
                    "=== FAILED: beside (not run to its end)" if ended else "=== passed: beside ("]
            missing = [line for line in want if line not in said]
            good = status == 0 and not missing and ("ran to its end" not in beside_log)
            verdict(f"JOBS_STOP={stop}, {what}" + (", the job beside it ended" if ended else ""),
                    passes, good, said + f"\n(no line {missing})" if missing else said)
    for wait in (True, False):
        check_unwaited(source, wait)
    check_colour_forced(source)
    check_in_terminal(source)


# A ctest summary as CMake prints it, the runner started where a variable
# says to colour it (GNU make's in a terminal, or the user's own): the
# runner must read the tools' words, not their colours.
COLOURED = """
JOBS_LOGS=$PWD/logs
echo 'message("100% tests passed, 0 tests failed out of 4")' >summary.cmake
job_start case bash -c "echo 'Total Tests: 4'; cmake -P summary.cmake"
jobs_wait
echo "jobs_wait: $?"
"""


def check_colour_forced(source):
    for name, value in (("MAKE_TERMOUT", "/dev/pts/0"), ("CLICOLOR_FORCE", "1")):
        with tempfile.TemporaryDirectory(prefix="heartbeat-wrong-jobs-") as work:
            status, said = library(source, work, COLOURED, env={name: value})
        verdict(f"{name}={value}, a ctest summary printed by CMake", True,
                status == 0 and "jobs_wait: 0" in said and "=== case: passed in" in said, f"status {status}: {said}")


# A script that starts a job and ends, its last command passing, with or
# without waiting for it: one that never waited has judged nothing, and
# fails, the job ended with it.
UNWAITED = """
JOBS_LOGS=$PWD/logs
job_start left bash -c 'echo $$ >left.pid; sleep $1; echo left ran to its end' left "$1"
until [ -s left.pid ]; do sleep 0.01; done
$2
true
"""


def check_unwaited(source, wait):
    with tempfile.TemporaryDirectory(prefix="heartbeat-wrong-jobs-") as work:
        status, said = library(source, work, UNWAITED, str(STILL_RUNNING if not wait else 0), "jobs_wait" if wait else ":")
        left = read(os.path.join(work, "left.pid")).strip()
        still = left and os.path.exists(f"/proc/{left}") and \
            read(f"/proc/{left}/stat").rpartition(")")[2].split()[:1] != ["Z"]
        said += f"\n(status {status})"
    if wait:
        return verdict("a script that waited for its job", True, status == 0, said)
    good = status not in (0, None) and "ended with jobs it never waited for: left" in said and not still
    return verdict("a script that ends before it waited for its job", False, good,
                   said + (f"\n(its job, pid {left}, still runs)" if still else ""))


# The runner as a user's shell runs it, in a terminal, as the terminal's
# foreground job (bash, the session's leader here): its jobs run in
# process groups of their own, so one that read the terminal would be
# stopped (SIGTTIN) and the stage would wait for ever; and Ctrl+C at the
# terminal must end the runner with every job, a stopped one among them.
# Each case: what, the job's shell, when Ctrl+C is typed (None: never;
# "running": once the job has begun, its pid in job.pid; "stopped": once a
# process of it is stopped), and the runner's verdict on the job where it
# runs to its end (None: it must be ended).
TERMINAL_JOBS = [
    ("a job that reads its standard input", "echo $$ >job.pid; cat; echo read to its end", None, "passed"),
    ("a job that reads its standard input, then fails", "echo $$ >job.pid; cat; exit 3", None, "FAILED"),
    ("Ctrl+C while a job runs", f"echo $$ >job.pid; sleep {STILL_RUNNING}; echo ran to its end", "running", None),
    # Its own /dev/tty is the terminal still: such a job is stopped, and
    # Ctrl+C must end it all the same.
    ("Ctrl+C while a job is stopped, reading /dev/tty",
     f"echo $$ >job.pid; read -r line </dev/tty; sleep {STILL_RUNNING}; echo ran to its end", "stopped", None),
]
TERMINAL_RUNNER = """
JOBS_LOGS=$PWD/logs JOBS_STOP=true JOBS_MAX=0
job_start case bash -c "$1"
jobs_wait
echo "jobs_wait: $?"
"""


def stopped(kept):
    """The processes of the case that are stopped (state T), as pid and name."""
    found = []
    for pid in kept.tree():
        state = read(f"/proc/{pid}/stat").rpartition(")")[2].split()[:1]
        if state == ["T"]:
            found.append(f"{pid} ({read(f'/proc/{pid}/comm').strip()})")
    return found


def in_terminal(source, work, shell, interrupt):
    """The runner given the job in a new terminal: its status (None: still
    running at the deadline), what the terminal showed, and why it is not
    done where it is not."""
    master, terminal = os.openpty()
    script = f'. {source}/scripts/lib.sh || exit 99\n{TERMINAL_RUNNER}'
    kept = Kept(["bash", "-c", script, "wrong-scripts", shell], work, dict(os.environ), terminal=terminal)
    os.close(terminal)
    shown, why, typed = b"", "", False
    try:
        deadline = time.monotonic() + DEADLINE
        while kept.poll() is None and time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], 0.05)
            if ready:
                try:
                    shown += os.read(master, 65536)
                except OSError:
                    pass
            began = os.path.exists(os.path.join(work, "job.pid"))
            if interrupt and began and not typed and (interrupt == "running" or stopped(kept)):
                os.write(master, b"\x03")
                typed = True
            if not interrupt and began and stopped(kept):
                why = f"stopped for the terminal: {', '.join(stopped(kept))}"
                break
        status = kept.poll()
        left = [pid for pid in kept.tree() if pid != kept.pid]
        if status is None and not why:
            why = f"still running after {DEADLINE} s"
        elif left and not why:
            why = f"it left processes running: {left}"
    finally:
        kept.end()
        os.close(master)
    return status, shown.decode(errors="replace").replace("\r\n", "\n"), why


def check_in_terminal(source):
    for what, shell, interrupt, job_verdict in TERMINAL_JOBS:
        with tempfile.TemporaryDirectory(prefix="heartbeat-wrong-jobs-") as work:
            status, said, why = in_terminal(source, work, shell, interrupt)
            log = read(os.path.join(work, "logs", "case.log"))
        if interrupt:
            good = not why and status is not None and os.waitstatus_to_exitcode(status) != 0 and \
                "ran to its end" not in log and "jobs_wait:" not in said
        else:
            want = "jobs_wait: 0" if job_verdict == "passed" else "jobs_wait: 1"
            good = not why and status is not None and os.waitstatus_to_exitcode(status) == 0 and want in said and \
                ("=== case: passed in" if job_verdict == "passed" else "=== case FAILED (status 3") in said
        verdict(f"in a terminal, {what}" + (": Ctrl+C ends the runner and the job" if interrupt else
                                            f": the job is {job_verdict}, never stopped"),
                True, good, said + f"\n(status {status}{'; ' + why if why else ''}; the job's log: {log!r})")


def read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as file:
            return file.read()
    except (FileNotFoundError, ProcessLookupError):  # a process's file, the process gone
        return ""


# --- checks made one by one, in parts ------------------------------------------

# Each case: what it is, its checks (bash after lib.sh), whether the summary
# of the parts A, B and C must pass, and what it must say where not.
PART_CASES = [
    ("every part checked", "check_part A; check 0 a; check_part B; check 0 b; check_part C; check 0 c", True, ""),
    ("a part dropped", "check_part A; check 0 a; check_part C; check 0 c", False, "FAILED: B: no check was made of it"),
    ("a part cut short before its first check", "check_part A; check 0 a; check_part B; check_part C; check 0 c",
     False, "FAILED: B: no check was made of it"),
    ("a check that failed", "check_part A; check 0 a; check_part B; check 1 b 'it was wrong'; check_part C; check 0 c",
     False, "FAILED: b: it was wrong"),
    ("a part that makes every check it is for",
     "check_part A; check 0 a; check_part B pull 'image inspect' 'gives exactly'; check 0 'docker pull r/x';"
     " check 0 'docker image inspect r/x: user 65534'; check 0 'docker run r/x gives exactly two lines';"
     " check_part C; check 0 c", True, ""),
    # The pulled image, checked as pulled and run but never inspected.
    ("a part that makes all its checks but one",
     "check_part A; check 0 a; check_part B pull 'image inspect' 'gives exactly'; check 0 'docker pull r/x';"
     " check 0 'docker run r/x gives exactly two lines'; check_part C; check 0 c",
     False, 'FAILED: B: it made no check of "image inspect", one it is for'),
]


def check_parts(source):
    for what, commands, passes, said_then in PART_CASES:
        with tempfile.TemporaryDirectory(prefix="heartbeat-wrong-parts-") as work:
            status, said = library(source, work, commands + '\nchecks_summary "parts" A B C')
        good = (status == 0) == passes and (said_then in said if said_then else re.search(r"^parts: \d+ passed, 0 failed$", said, re.M))
        verdict(what, passes, good, f"status {status}: {said}")
    python_checks(source)


# Each case of a Python check through scripts/checks.py: what it is, its
# checks (Python after import checks), whether it must pass, and the lines it
# must print. The status is summary's; the job runner (log_reports_failure)
# must read a failure from the lines alone where a check failed, and none
# where every check passed (a run of no check fails by its status).
PYTHON_CHECK_CASES = [
    ("every Python check passed", "checks.check(True, 'a')\nchecks.check_failures([], 'b')", True,
     ["ok: a", "ok: b", "python: 2 passed, 0 failed"]),
    ("a Python check that failed", "checks.check(True, 'a')\nchecks.check(False, 'b', 'it was wrong')", False,
     ["FAILED: b: it was wrong", "python: 1 passed, 1 failed"]),
    ("a Python check that failed, with no why", "checks.check(False, 'b')", False,
     ["FAILED: b", "python: 0 passed, 1 failed"]),
    ("a Python check that found two failures", "checks.check_failures(['one', 'two'], 'b')", False,
     ["FAILED: b: one", "FAILED: b: two", "python: 0 passed, 1 failed"]),
    ("a Python run that made no check", "", False, ["python: 0 passed, 0 failed"]),
]
PYTHON_CHECK = """
python3 -c "$1" >out
echo "status: $?"
cat out
echo "the job runner: $(log_reports_failure out)"
"""


def python_checks(source):
    for what, commands, passes, lines in PYTHON_CHECK_CASES:
        program = f"import sys\nimport checks\n{commands}\nsys.exit(checks.summary('python'))\n"
        with tempfile.TemporaryDirectory(prefix="heartbeat-wrong-parts-") as work:
            status, said = library(source, work, PYTHON_CHECK, program)
        shown = said.splitlines()
        runner_read = "the job runner: " not in shown
        a_check_failed = any(line.startswith("FAILED: ") for line in lines)
        good = status == 0 and f"status: {0 if passes else 1}" in shown and runner_read == a_check_failed \
            and all(line in shown for line in lines)
        verdict(what, passes, good, said)


CHECKS = {"parts": check_parts, "jobs": check_jobs}

if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in CHECKS:
        sys.exit(f"usage: wrong_scripts.py {'|'.join(CHECKS)} SOURCE")
    # A mode reports its cases, or returns a status of its own (77: skipped).
    status = CHECKS[sys.argv[1]](os.path.abspath(sys.argv[2]))
    sys.exit(checks.summary(f"wrong_scripts.py {sys.argv[1]}") if status is None else status)
