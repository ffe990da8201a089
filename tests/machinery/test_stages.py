"""The stages' verdicts, each fed what it must refuse just across its
boundary: a ctest run with one test fewer than it listed, a stage whose
JUnit file lacks one job or shows one failed, not run or skipped; and the
stage's graph as ctest runs it, with stub jobs."""
import os

import pytest

from machinery import stages
from machinery.run import run


def junit(cases):
    """A JUnit file as ctest writes it: each case a name and its status, with
    the child element ctest gives it."""
    children = {"run": "", "fail": '<failure message=""/>',
                "fixture": '<skipped message="Fixture dependency failed"/>',
                "skip": '<skipped message="SKIP_RETURN_CODE=77"/>', "disabled": '<skipped message="Disabled"/>'}
    body = "".join(f'<testcase name="{name}" classname="{name}" time="0" '
                   f'status="{"run" if kind in ("run", "fail") else "notrun"}">{children[kind]}</testcase>\n'
                   for name, kind in cases)
    return f'<?xml version="1.0" encoding="UTF-8"?>\n<testsuite name="x" tests="{len(cases)}">\n{body}</testsuite>\n'


HUNDRED = [f"test_{number}" for number in range(100)]

CONFIGURATION_RUNS = [
    ("every test of 100 passed", [(name, "run") for name in HUNDRED], []),
    ("one skipped by its own word", [(name, "skip" if name == "test_7" else "run") for name in HUNDRED], []),
    ("one test fewer of 100", [(name, "run") for name in HUNDRED[:-1]], ["ran 99 tests of the 100 listed"]),
    ("the first test left out", [(name, "run") for name in HUNDRED[1:]], ["ran 99 tests of the 100 listed: test_0"]),
    ("one failed", [(name, "fail" if name == "test_50" else "run") for name in HUNDRED], ["test_50: failed"]),
    ("one not run for its fixture", [(name, "fixture" if name == "test_99" else "run") for name in HUNDRED],
     ["test_99: failed"]),
    ("one disabled", [(name, "disabled" if name == "test_3" else "run") for name in HUNDRED], ["test_3: failed"]),
    ("none at all", [], ["ran 0 tests of the 100 listed"]),
]


@pytest.mark.parametrize("what, cases, said", CONFIGURATION_RUNS, ids=[case[0] for case in CONFIGURATION_RUNS])
def test_configuration_verdict(tmp_path, what, cases, said):
    results = tmp_path / "results.xml"
    results.write_text(junit(cases))
    failures = stages.test_failures(HUNDRED, stages.verdicts(results))
    assert len(failures) == len(said)
    for failure, start in zip(failures, said):
        assert failure.startswith(start)


def stage_cases():
    full = [job.name for job in stages.jobs("full")]
    every = [(name, "run") for name in full]
    return [
        ("every job passed", every, []),
        ("the image's check left out", every[:-1], ["check-image: not passed (not in the results)"]),
        ("the formatter left out", every[1:], ["formatter: not passed (not in the results)"]),
        ("the packaging failed", [(n, "fail" if n == "package" else k) for n, k in every],
         ["package: not passed (failed)"]),
        ("a check not run for the packaging's failure", [(n, "fixture" if n == "check-debian" else k)
                                                         for n, k in every], ["check-debian: not passed (failed)"]),
        ("a configuration skipped", [(n, "skip" if n == "linux-riscv64" else k) for n, k in every],
         ["linux-riscv64: not passed (skipped)"]),
    ]


@pytest.mark.parametrize("what, cases, said", stage_cases(), ids=[case[0] for case in stage_cases()])
def test_stage_verdict(tmp_path, what, cases, said):
    results = tmp_path / "stage.xml"
    results.write_text(junit(cases))
    assert stages.stage_failures("full", results) == said


@pytest.mark.parametrize("text", ["", "<testsuite", "not xml at all"])
def test_stage_verdict_without_a_sound_junit_file(tmp_path, text):
    results = tmp_path / "stage.xml"
    results.write_text(text)
    failures = stages.stage_failures("quick", results)
    assert len(failures) == 1 and failures[0].startswith("no JUnit file of ctest's")


def test_a_missing_junit_file_is_a_failure(tmp_path):
    assert stages.stage_failures("quick", tmp_path / "none.xml")[0].startswith("no JUnit file of ctest's")


def test_stage_lists():
    quick, full = ([job.name for job in stages.jobs(stage)] for stage in ("quick", "full"))
    assert quick == ["formatter", "shellcheck", "linux-amd64", "ci-sanitize", "windows-x64"]
    configurations = stages.configurations("full")
    assert configurations[0] == "ci-sanitize" and "ci-clang" in configurations
    assert set(full) == {"formatter", "shellcheck", *configurations, "release-key", "bench", "package",
                         "check-debian", "check-reproducible", "check-image"}
    with pytest.raises(stages.Failure, match="no stage 'ful': quick or full"):
        stages.jobs("ful")


def stub_stage(tmp_path, monkeypatch, failing):
    """The full stage's graph, each job a stub that notes it ran (and, for
    the one named, fails), as ctest runs it."""
    notes = tmp_path / "ran"
    real = stages.jobs

    def stubbed(stage):
        listed = real(stage)
        for job in listed:
            job.command = ["sh", "-c", f'echo "{job.name}" >>"{notes}"; [ "{job.name}" != "{failing}" ]']
        return listed
    monkeypatch.setattr(stages, "jobs", stubbed)
    folder = tmp_path / "stage"
    folder.mkdir()
    (folder / "CTestTestfile.cmake").write_text(stages.ctest_file("full"))
    done = run(["ctest", "--test-dir", folder, "-j", "4", "--output-junit", tmp_path / "stage.xml"], check=False,
               capture=True)
    ran = notes.read_text().split() if notes.exists() else []
    return done.returncode, ran, stages.stage_failures("full", tmp_path / "stage.xml")


def test_stage_graph_runs_every_job_once_in_order(tmp_path, monkeypatch):
    status, ran, failures = stub_stage(tmp_path, monkeypatch, failing="")
    assert status == 0 and failures == []
    assert sorted(ran) == sorted(job.name for job in stages.jobs("full"))
    configurations = stages.configurations("full")
    assert max(ran.index(name) for name in configurations) < ran.index("package") < ran.index("check-debian")
    assert ran.index("release-key") < ran.index("package")
    assert max(ran.index("formatter"), ran.index("shellcheck")) < min(ran.index(name) for name in configurations)
    assert ran[-1] == "check-image"


@pytest.mark.parametrize("failing, not_run", [
    ("formatter", {*stages.configurations("full"), "package", "check-image"}),
    ("linux-amd64", {"package", "bench", "check-debian", "check-reproducible", "check-image"}),
    ("package", {"check-debian", "check-reproducible", "check-image"}),
    ("check-reproducible", {"check-image"}),
    ("release-key", {"package", "check-debian", "check-reproducible", "check-image"}),
])
def test_stage_graph_runs_nothing_past_a_failure(tmp_path, monkeypatch, failing, not_run):
    status, ran, failures = stub_stage(tmp_path, monkeypatch, failing)
    assert status != 0
    assert not_run.isdisjoint(ran)
    assert f"{failing}: not passed (failed)" in failures
    assert {f"{name}: not passed (failed)" for name in not_run} <= set(failures)


def test_ctest_file_hands_each_word_as_it_is(tmp_path, monkeypatch):
    """A word with what CMake would expand or split ($, ;, quotes, a
    backslash) reaches the job as written, as does its environment."""
    odd = 'a "$HOME;x" \\ b'
    monkeypatch.setattr(stages, "jobs", lambda stage: [stages.Job(
        "odd", ["sh", "-c", 'printf "%s|%s" "$1" "$A" >"$2"', "sh", odd, tmp_path / "said"],
        environment={"A": "b c"})])
    (tmp_path / "CTestTestfile.cmake").write_text(stages.ctest_file("quick"))
    run(["ctest", "--test-dir", tmp_path], capture=True)
    assert (tmp_path / "said").read_text() == f"{odd}|b c"


# A configuration's ctest, stood in for: its status, and the results its
# JUnit file holds of the three tests it lists (None: no file written).
CTEST_RUNS = [
    ("every test passed", 0, [("t1", "run"), ("t2", "run"), ("t3", "run")], None),
    ("a failure its status hid", 0, [("t1", "run"), ("t2", "fail"), ("t3", "run")], "t2: failed"),
    ("a test left out, its status 0", 0, [("t1", "run"), ("t2", "run")], "ran 2 tests of the 3 listed: t3 not run"),
    ("a status other than 0, every result passed", 8, [("t1", "run"), ("t2", "run"), ("t3", "run")],
     "ctest ended with status 8, though its results show every test listed passed"),
    ("no results at all", 0, None, "no JUnit file of ctest's"),
]


@pytest.mark.parametrize("what, status, results, said", CTEST_RUNS, ids=[case[0] for case in CTEST_RUNS])
def test_configuration_judges_ctest_by_its_results(tmp_path, monkeypatch, what, status, results, said):
    """The job of one configuration, with cmake and ctest stood in for: it
    passes only where ctest's results show every test it listed passed."""
    import json
    tools = tmp_path / "tools"
    tools.mkdir()
    (tools / "cmake").write_text("#!/bin/sh\nexit 0\n")
    listing = json.dumps({"tests": [{"name": name} for name in ("t1", "t2", "t3")]})
    junit_text = junit(results) if results is not None else None
    (tmp_path / "results.xml").write_text(junit_text or "")
    (tools / "ctest").write_text(f"""#!/bin/sh
case " $* " in *" -N "*) echo '{listing}'; exit 0 ;; esac
while [ $# -gt 0 ]; do [ "$1" = --output-junit ] && out=$2; shift; done
{'cp "' + str(tmp_path / 'results.xml') + '" "$out"' if junit_text else ':'}
exit {status}
""")
    for tool in ("cmake", "ctest"):
        (tools / tool).chmod(0o755)
    monkeypatch.setenv("PATH", f"{tools}:{os.environ['PATH']}")
    monkeypatch.setattr(stages, "ROOT", tmp_path)
    (tmp_path / "build" / "stub").mkdir(parents=True)
    if said is None:
        stages.configuration("stub", "quick")
    else:
        with pytest.raises(stages.Failure) as refused:
            stages.configuration("stub", "quick")
        assert said in str(refused.value)
