"""The benchmark of every build of heartbeat that runs on this machine's own
CPU, side by side in one run of the C++ benchmark (bench/) against the same
one-cycle reference, and with --gate the check of it (scripts/bench's
header says what it measures and what the gate asks).

Each is the build in build/NAME, as the suite leaves it, brought up to date;
a configuration never made there is configured and built here, quietly, its
log in build/bench-logs/NAME.log. A build that cannot be made is left out
and named; the gate fails on it.
"""
import os
import platform
import shutil
import subprocess
import sys

from machinery import ROOT, loop_code, targets
from machinery.run import Failure, fail, run

LOGS = ROOT / "build" / "bench-logs"
WINE_PREFIX = ROOT / "build" / "bench-wine-prefix"
BUILD_DEADLINE = 1800
BENCH_DEADLINE = 3600
"""Every build's rounds, one after the other."""

def build(name, *cmake_targets):
    """One configuration's build brought up to date (the program, or the
    CMake targets named), configured first where it has never been; whether
    it was."""
    LOGS.mkdir(parents=True, exist_ok=True)
    with open(LOGS / f"{name}.log", "w") as log:
        steps = [] if (ROOT / "build" / name / "CMakeCache.txt").exists() else [
            ["cmake", "--preset", targets.preset_of(name)]]
        steps.append(["cmake", "--build", f"build/{name}", "--target", *(cmake_targets or ["heartbeat"])])
        return all(run(step, cwd=ROOT, env={"HEARTBEAT_TARGET": name}, within=BUILD_DEADLINE, check=False,
                       stdout=log, stderr=subprocess.STDOUT).returncode == 0 for step in steps)


def use_wine_prefix():
    """The Windows builds share one wine prefix of the bench's own, made once,
    so that a measurement never waits on a prefix being made nor on the
    tests' own, which a test run may be making afresh. Wine's environment is
    the tests' (cmake/wine_environment.txt), read from the source rather
    than from a build's CMake cache, so that it is there before any Windows
    build is configured."""
    for name, value in {**targets.wine_environment(), "WINEPREFIX": str(WINE_PREFIX)}.items():
        if value is None:
            os.environ.pop(name, None)
        else:
            os.environ[name] = value
    if not (WINE_PREFIX / "system.reg").exists():
        run(["cmake", f"-DWINE={shutil.which('wine')}", f"-DPREFIX={WINE_PREFIX}", "-P",
             ROOT / "tests/make_wine_prefix.cmake"], cwd=ROOT)


def measured():
    """Each build measured, as the benchmark's --build LABEL COMMAND...
    (its program last), and the configurations that could not be built."""
    if not build("linux-amd64", "heartbeat", "heartbeat_bench"):
        fail(f"building linux-amd64 failed:\n{(LOGS / 'linux-amd64.log').read_text(errors='replace')}")
    builds = [["linux-amd64, GCC", ROOT / "build/linux-amd64/heartbeat"]]
    left_out = []
    if build("ci-clang"):
        builds.append(["linux-amd64, Clang", ROOT / "build/ci-clang/heartbeat"])
    else:
        left_out.append("ci-clang")
    wine = False
    for row in targets.rows(wanted=("runs",)):
        if row["target"] == "linux-amd64" or row["runs"] == "qemu":
            continue
        # What starts the program here: nothing natively, and wine's loader
        # for its word size, so that the process measured is the program itself.
        runner = targets.runner(row)
        program, label = ROOT / "build" / row["target"] / "heartbeat", row["target"]
        if row["runs"] == "wine":
            program, label = program.with_name("heartbeat.exe"), f"{label}, wine"
        if (not runner or os.access(runner[0], os.X_OK)) and build(row["target"]):
            if row["runs"] == "wine" and not wine:
                use_wine_prefix()
                wine = True
            builds.append([label, *runner, program])
        else:
            left_out.append(row["target"])
    return builds, left_out, wine


def bench(argv):
    """The benchmark's run of every build, options going to it; with --gate
    every build must be there and keep its loop's counter in a register."""
    if platform.machine() != "x86_64":
        fail("scripts/bench measures the x86 builds, on an x86-64 machine")
    gate = "--gate" in argv
    builds, left_out, wine = measured()
    try:
        for name in left_out:
            log = (LOGS / f"{name}.log").read_text(errors="replace").splitlines()[-5:]
            print(f"left out: {name}, which could not be built here (build/bench-logs/{name}.log):\n"
                  + "\n".join(log), file=sys.stderr)
        if gate and left_out:
            fail("the gate measures every build that runs on this machine's CPU: it fails")
        # On some CPUs a counter in memory counts as fast, so speed cannot
        # tell: the machine code must show it in a register.
        if gate:
            judged = {each[-1]: loop_code.loop_failures(each[-1]) for each in builds}
            for program, (failures, found) in judged.items():
                print(f"{program}: {'; '.join(failures) if failures else found}")
            if any(failures for failures, _ in judged.values()):
                fail("a build's loop counts through memory, or has lost its layout")
        words = [word for each in builds for word in ("--build", *each)]
        return run([ROOT / "build/linux-amd64/bench/heartbeat_bench", *argv, *words], cwd=ROOT,
                   within=BENCH_DEADLINE, check=False).returncode
    finally:
        if wine:
            # The prefix's wine server is made to last; it ends with the run.
            run(["wineserver", "--kill"], check=False, capture=True)


if __name__ == "__main__":
    try:
        sys.exit(bench(sys.argv[1:]))
    except Failure as failure:
        sys.exit(f"=== bench FAILED: {failure}")
