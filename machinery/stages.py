"""The suite's two stages, each a list of jobs that ctest runs side by side:

    python3 -m machinery.stages quick   the formatter and the scripts'
                                        checks, then linux-amd64, ci-sanitize
                                        and windows-x64 side by side, each
                                        without its tests labelled slow
    python3 -m machinery.stages full    the formatter and the scripts'
                                        checks; every target of targets.tsv
                                        and the host's ci-clang and
                                        ci-sanitize, every test; then from
                                        those very builds the release files,
                                        signed with a throwaway key, with the
                                        benchmark gate beside; then the
                                        Debian checks beside the second
                                        build; then the image's checks alone
    python3 -m machinery.stages job NAME [STAGE]
                                        one job, as ctest runs it

ctest is the runner because the stages are a graph of jobs, not a list: a
job needs what others made (the packages need every build tested, the
checks need the packages), some must run alone (a busy neighbour starves a
container engine's log reader), and every job needs a deadline. ctest's
fixtures, RUN_SERIAL, TIMEOUT, -j, --stop-on-failure and --output-junit say
each of these in one word, and its exit status is the stage's verdict. The
list of jobs is here alone: the stage's CTestTestfile.cmake is written from
it, and check-fresh-machine holds a stage's JUnit file to it.

Each job's log is build/test-all-logs/NAME.log; the stage's JUnit file is
build/test-all-logs/stage.xml.
"""
import os
import shlex
import sys
import xml.etree.ElementTree as ElementTree
from dataclasses import dataclass, field

from machinery import ROOT, targets
from machinery.release_key import throwaway
from machinery.run import Failure, fail, run
from machinery.version import mark_tested, source_state, tested_mark

LOGS = ROOT / "build" / "test-all-logs"
JUNIT = LOGS / "stage.xml"
QUICK = ("linux-amd64", "ci-sanitize", "windows-x64")
HOST_CONFIGURATIONS = ("ci-sanitize", "ci-clang")
RELEASE_KEY = ROOT / "build" / "stages-full" / "release-key.asc"

# A job's deadline, in seconds: generous on two loaded cores, but an end.
BUILD_DEADLINE = 3600
CHECK_DEADLINE = 600


@dataclass
class Job:
    name: str
    command: list
    needs: tuple = ()
    gives: tuple = ()
    alone: bool = False
    deadline: int = BUILD_DEADLINE
    environment: dict = field(default_factory=dict)


def configurations(stage):
    """The configurations a stage builds and tests: the quick stage's three,
    or every target and the host's own, the slowest first so that the last
    to start is not the last to end: the sanitizer's, wine's, the native
    ones, ci-clang, then qemu's."""
    if stage == "quick":
        return list(QUICK)
    order = {"wine": 1, "native": 2, "qemu": 4}
    ranked = [(0, "ci-sanitize"), (3, "ci-clang")] + [(order[row["runs"]], row["target"])
                                                    for row in targets.rows(wanted=("runs",))]
    return [name for _, name in sorted(ranked, key=lambda pair: pair[0])]


def jobs(stage):
    """Every job of a stage, the one list of them: the stage fails unless
    each passed."""
    if stage not in ("quick", "full"):
        fail(f"no stage '{stage}': quick or full")
    job = [sys.executable, "-m", "machinery.stages", "job"]
    # The checks of the sources first: they answer in seconds, and a build
    # of sources that fail them is not worth its minutes.
    listed = [Job("formatter", job + ["formatter"], gives=("sources",), deadline=CHECK_DEADLINE),
              Job("shellcheck", job + ["shellcheck"], gives=("sources",), deadline=CHECK_DEADLINE)]
    listed += [Job(name, job + ["configuration", name, stage], needs=("sources",), gives=("tested",))
               for name in configurations(stage)]
    if stage == "full":
        # The packaging signs as a release does, and its checks take the
        # signed files, but with a throwaway key, never the maintainer's.
        key = {"HEARTBEAT_RELEASE_KEY": str(RELEASE_KEY)}
        listed += [
            Job("release-key", job + ["release-key"], gives=("release_key",), deadline=CHECK_DEADLINE),
            # The gate compares ratios measured side by side, per second of
            # processor time each received, so the packaging beside moves
            # no figure.
            Job("bench", [ROOT / "scripts/bench", "--gate"], needs=("tested",)),
            Job("package", [ROOT / "scripts/package", "--tested"], needs=("tested", "release_key"), gives=("dist",),
                environment=key),
            Job("check-debian", [ROOT / "scripts/check-debian"], needs=("dist", "release_key"), gives=("checked",),
                environment=key),
            Job("check-reproducible", [ROOT / "scripts/check-reproducible"], needs=("dist", "release_key"),
                gives=("checked",), environment=key),
            Job("check-image", [ROOT / "scripts/check-image"], needs=("dist", "checked"), alone=True),
        ]
    return listed


def _quoted(word):
    """A word as a quoted argument of CMake's, which expands $ and takes \\
    and " as escapes (a ; stays in the word)."""
    return '"' + str(word).replace("\\", "\\\\").replace('"', '\\"').replace("$", "\\$") + '"'


def ctest_file(stage):
    """The stage's jobs as ctest reads them (CTestTestfile.cmake)."""
    lines = []
    listed = jobs(stage)
    for place, job in enumerate(listed):
        # ctest starts the costliest first: the list's order, so that the
        # slowest configurations are not the last to start.
        properties = {"COST": len(listed) - place, "TIMEOUT": job.deadline, "WORKING_DIRECTORY": ROOT,
                      "ENVIRONMENT": ";".join(f"{name}={value}".replace(";", "\\;")
                                                  for name, value in job.environment.items())}
        if job.needs:
            properties["FIXTURES_REQUIRED"] = ";".join(job.needs)
        if job.gives:
            properties["FIXTURES_SETUP"] = ";".join(job.gives)
        if job.alone:
            properties["RUN_SERIAL"] = "ON"
        lines.append(f"add_test({_quoted(job.name)} {' '.join(_quoted(word) for word in job.command)})")
        lines.append(f"set_tests_properties({_quoted(job.name)} PROPERTIES "
                     + " ".join(f"{name} {_quoted(value)}" for name, value in properties.items() if value != "")
                     + ")")
    return "\n".join(lines) + "\n"


def main(stage):
    """Runs a stage: its tools installed, then its jobs, and its verdict."""
    count = len(configurations(stage))
    run([ROOT / "scripts/install-test-tools", *(["quick", *configurations(stage)] if stage == "quick" else [])],
        within=3600)
    # The CPUs this stage may run on (taskset's), not the machine's.
    cores = len(os.sched_getaffinity(0))
    # The quick stage's three at once, on any machine: each has idle spells
    # (linking, waiting for a child) that the others fill. The full stage
    # runs at most one configuration a core: each runs busy programs of its
    # own. Each build gets a fair share of the cores, at least two.
    at_once = count if stage == "quick" else max(1, min(count, cores))
    os.environ.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", str(max(2, cores // at_once)))
    folder = ROOT / "build" / f"stages-{stage}"
    run(["rm", "-rf", folder, LOGS])
    folder.mkdir(parents=True)
    LOGS.mkdir(parents=True)
    (folder / "CTestTestfile.cmake").write_text(ctest_file(stage))
    # In the quick stage the formatter and the scripts' checks take a slot
    # each beside the configurations; in the full stage they take two of
    # the configurations' for their few seconds.
    slots = at_once + 2 if stage == "quick" else at_once
    status = run(["ctest", "--test-dir", folder, "-j", str(slots), "--stop-on-failure", "--output-on-failure",
                  "--output-junit", JUNIT], within=5 * BUILD_DEADLINE, check=False).returncode
    failures = stage_failures(stage, JUNIT)
    for failure in failures:
        print(f"=== {failure}", flush=True)
    return 1 if status or failures else 0


# --- what a JUnit file says --------------------------------------------------


def verdicts(junit):
    """Each test of a JUnit file ctest wrote, and its verdict: passed,
    skipped (by its own word: SKIP_RETURN_CODE), or failed, as ctest's
    summary counts it (a test not run for a fixture that failed fails)."""
    try:
        cases = ElementTree.parse(junit).getroot().iter("testcase")
    except (OSError, ElementTree.ParseError) as error:
        raise Failure(f"no JUnit file of ctest's: {error}") from error
    found = {}
    for case in cases:
        skipped = case.find("skipped")
        if case.get("status") == "run" and case.find("failure") is None:
            found[case.get("name")] = "passed"
        elif case.get("status") == "notrun" and skipped is not None and \
                skipped.get("message", "").startswith(("SKIP_RETURN_CODE", "SKIP_REGULAR_EXPRESSION")):
            found[case.get("name")] = "skipped"
        else:
            found[case.get("name")] = "failed"
    return found


def listed_tests(folder, options=()):
    """The tests a ctest folder lists (with the options that choose them)."""
    import json
    shown = run(["ctest", "--test-dir", folder, "-N", "--show-only=json-v1", *options], capture=True).stdout
    return [test["name"] for test in json.loads(shown)["tests"]]


def test_failures(listed, found):
    """What is wrong with a ctest run that should have run each test listed:
    one failed, or left out of the results whatever left it out."""
    failures = [f"{name}: {found[name]}" for name in listed if found.get(name, "passed") == "failed"]
    missing = [name for name in listed if name not in found]
    if missing:
        failures.append(f"ran {len(listed) - len(missing)} tests of the {len(listed)} listed: "
                        f"{', '.join(missing[:10])}{' ...' if len(missing) > 10 else ''} not run")
    return failures


def stage_failures(stage, junit):
    """What a stage's JUnit file does not show: every job of the stage's
    list passed."""
    try:
        found = verdicts(junit)
    except Failure as failure:
        return [str(failure)]
    failures = [f"{name}: not passed ({found.get(name, 'not in the results')})" for name in
                (job.name for job in jobs(stage)) if found.get(name) != "passed"]
    return failures


# --- the jobs ----------------------------------------------------------------


def configuration(name, stage):
    """One configuration from scratch: a target of targets.tsv through the
    preset `target`, or a host's preset. The quick stage leaves out the slow
    tests and stops at the first failing one; its first configuration
    builds ahead of the others, whose compilers yield to it, so that on few
    cores its tests give the first answer while the others still build. The
    tests it must run are listed first, apart from the options that run
    them: the job fails if any of them is not in ctest's results, whatever
    else left it out."""
    preset = targets.preset_of(name)
    environment = {"HEARTBEAT_TARGET": name}
    build = ROOT / "build" / name
    state = source_state()
    if stage == "full":
        configure, listing, running, nice = ["-DHEARTBEAT_REQUIRE_TOOLS=ON"], [], [], []
    else:
        configure, listing, running = [], ["-LE", "slow"], ["-LE", "slow", "--stop-on-failure"]
        nice = [] if name == QUICK[0] else ["nice", "-n", "10"]
    tested_mark(build).unlink(missing_ok=True)
    run(["cmake", "--preset", preset, "--fresh", *configure], env=environment, within=CHECK_DEADLINE)
    run([*nice, "cmake", "--build", "--preset", preset], env=environment, within=BUILD_DEADLINE)
    listed = listed_tests(build, listing)
    print(f"Total Tests: {len(listed)}", flush=True)
    results = build / "test-results.xml"
    results.unlink(missing_ok=True)
    status = run(["ctest", "--preset", preset, *running, "--output-junit", results], env=environment,
                 within=BUILD_DEADLINE, check=False).returncode
    failures = test_failures(listed, verdicts(results))
    if status and not failures:
        failures = [f"ctest ended with status {status}, though its results show every test listed passed"]
    if failures:
        fail(f"{name}'s tests:\n" + "\n".join(failures))
    if stage == "full":
        mark_tested(build, state)


def job(name, *words):
    """Runs one job, its output in its log; on a failure, says why and shows
    the log's end."""
    from machinery import sources
    # A job's log is named as ctest names the job.
    log = LOGS / f"{words[0] if name == 'configuration' else name}.log"
    LOGS.mkdir(parents=True, exist_ok=True)
    steps = {"formatter": sources.formatter_job, "shellcheck": sources.scripts_job, "configuration": configuration,
             "release-key": release_key}
    with open(log, "w") as output:
        saved = os.dup(1), os.dup(2)
        os.dup2(output.fileno(), 1)
        os.dup2(output.fileno(), 2)
        try:
            steps[name](*words)
            failure = None
        except Failure as caught:
            failure = caught
            print(f"FAILED: {caught}", flush=True)
        finally:
            sys.stdout.flush()
            os.dup2(saved[0], 1)
            os.dup2(saved[1], 2)
    if failure:
        lines = log.read_text(errors="replace").splitlines()
        print("\n".join(lines[-80:]))
        print(f"=== {name} {' '.join(words)} FAILED; its whole log is {log}")
        return 1
    print(f"=== {name} {' '.join(words)}: passed; its log is {log}")
    return 0


def release_key():
    RELEASE_KEY.parent.mkdir(parents=True, exist_ok=True)
    throwaway(RELEASE_KEY)


if __name__ == "__main__":
    arguments = sys.argv[1:]
    if arguments[:1] == ["job"] and len(arguments) > 1:
        sys.exit(job(*arguments[1:]))
    if len(arguments) == 1 and arguments[0] in ("quick", "full"):
        sys.exit(main(arguments[0]))
    sys.exit(f"usage: {shlex.join(['python3', '-m', 'machinery.stages'])} quick|full | job NAME [WORDS]")
