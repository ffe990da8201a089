"""The Python checks' one reporter: the lines scripts/lib.sh's check and
checks_summary print, which its job runner reads (the format is written
down there, in its checks made one by one).

    check(ok, what, why="")           "ok: WHAT", or "FAILED: WHAT: WHY"
    check_failures(failures, what)    "ok: WHAT", or "FAILED: WHAT: FAILURE"
                                      for each failure found
    refused(what, command, expected)  a check run on a wrong input: "ok: WHAT:
                                      LINE" where it failed, a FAILED line
                                      of its matching expected; else FAILED
    summary(what)                     "WHAT: N passed, M failed"; the exit
                                      status: 1 if a check failed or none
                                      was made, else 0

A check's lines are flushed as they are made, so that they stand in order
among what the programs it starts write to the same log.
"""
import re
import subprocess

passed = 0
failed = 0


def check(ok, what, why=""):
    """Reports one check and counts it; returns whether it passed."""
    return _report(bool(ok), what, [why])


def check_failures(failures, what):
    """One check, which passes when it found no failure; each failure found
    is a FAILED line of its own. Returns whether it passed."""
    return _report(not failures, what, list(failures))


def refused(what, command, expected):
    """Runs a check (command) on a wrong input: it must fail, saying so in a
    FAILED line that matches the regular expression expected. Returns
    whether it did."""
    run = subprocess.run(command, capture_output=True, text=True)
    named = [line for line in run.stdout.splitlines() if line.startswith("FAILED: ") and re.search(expected, line)]
    caught = run.returncode != 0 and bool(named)
    return check(caught, f"{what}: {named[0]}" if caught else what,
                 f"the check {'failed' if run.returncode else 'passed'} without saying {expected!r}:\n"
                 f"{run.stdout}{run.stderr}")


def _report(ok, what, whys):
    global passed, failed
    if ok:
        passed += 1
        print(f"ok: {what}", flush=True)
    else:
        failed += 1
        for why in whys:
            print(f"FAILED: {what}{': ' + why if why else ''}", flush=True)
    return ok


def summary(what):
    """Prints the tally; the exit status: a run that made no check has
    checked nothing, and fails."""
    print(f"{what}: {passed} passed, {failed} failed", flush=True)
    return 1 if failed or not passed else 0
