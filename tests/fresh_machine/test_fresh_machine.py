"""A newcomer's commands work: in a fresh Debian root holding only apt,
build-essential, git and cmake, a clone of the commit under test runs the
README's build-and-run command and then one of its test commands, each read
from README.md exactly as it prints them and typed in a terminal
(scripts/in-debian-root/fresh-machine). The first must show heartbeat's
first lines and end on Ctrl+C; the second must pass, and its stage's JUnit
file must show every job of the stage's list passed: a stage that hid a
failure, or left a job out, passes no more than one that failed. Needs
root. Each job's log comes out into build/fresh-RELEASE-logs, and the whole
suite's packages into build/fresh-RELEASE-logs/dist."""
import os
import re
import shutil

import pytest

from machinery import ROOT, readme, stages
from machinery.run import run

pytestmark = pytest.mark.root

TEST_LINES = {"quick": "scripts/test-all quick", "full": "scripts/test-all"}
# The whole suite, from scratch on two loaded cores, and its Debian root.
DEADLINE = 90 * 60


def marked_commands(commit):
    """The commit's README's commands marked tested-by=check-fresh-machine:
    its build-and-run block first, then its test commands."""
    text = run(["git", "show", f"{commit}:README.md"], cwd=ROOT, capture=True).stdout
    return readme.lines(text, "check-fresh-machine")


@pytest.mark.timeout(DEADLINE + 600)
def test_readme_commands_on_a_fresh_machine(release_and_stage, roots, tmp_path):
    assert os.geteuid() == 0, "run it as root: it makes a root file system and mounts into it"
    release, stage = release_and_stage
    commit = run(["git", "rev-parse", "HEAD"], cwd=ROOT, capture=True).stdout.strip()
    marked = marked_commands(commit)
    assert marked, "README.md marks no command tested-by=check-fresh-machine"
    run_command = marked[0]
    test_command = next((line for line in marked if line == TEST_LINES[stage]), None)
    assert test_command, f"README.md marks no command '{TEST_LINES[stage]}' tested-by=check-fresh-machine"

    exchange = ROOT / "build" / f"fresh-{release}"
    shutil.rmtree(exchange, ignore_errors=True)
    (exchange / "out").mkdir(parents=True)
    (exchange / "roots").mkdir()
    try:
        for tarball in roots.glob("*.tar"):
            try:
                os.link(tarball, exchange / "roots" / tarball.name)
            except OSError:
                shutil.copy2(tarball, exchange / "roots" / tarball.name)
        run(["git", "clone", "-q", "--bare", "--no-local", ROOT, exchange / "heartbeat.git"])
        typed = run([ROOT / "scripts/debian-root", "run", exchange / "roots" / f"{release}.tar", exchange,
                     ROOT / "scripts/in-debian-root/fresh-machine", commit, run_command, test_command],
                    within=DEADLINE, check=False)
        logs = ROOT / "build" / f"fresh-{release}-logs"
        shutil.rmtree(logs, ignore_errors=True)
        shutil.move(exchange / "out", logs)
        print(f"=== The fresh root's logs are in {logs}")
        assert typed.returncode == 0, f"the README's commands failed in a fresh {release} root (status " \
                                      f"{typed.returncode}): {logs}"
        failures = stages.stage_failures(stage, logs / stages.JUNIT.name)
        assert not failures, "the test command passed without passing every job of its stage:\n" + \
            "\n".join(failures)
    finally:
        shutil.rmtree(exchange, ignore_errors=True)


def test_stage_list_is_what_the_stage_runs():
    """The list the JUnit file is held to is the one the stage's ctest file
    is written from: every job there, none twice."""
    for stage in ("quick", "full"):
        names = [job.name for job in stages.jobs(stage)]
        written = re.findall(r'^add_test\("([^"]+)"', stages.ctest_file(stage), flags=re.M)
        assert written == names and len(set(names)) == len(names)
