"""The amd64 .deb as Debian's tools take it: piuparts (install, upgrade,
removal) in each release and its distupgrade test from the first release
to the last; autopkgtest of the source package (debian/tests) in each
release, and, so that a hollow test cannot pass, on stand-ins that write a
wrong line, nothing, their lines and then sleep, or ignore SIGTERM, each of
which it must fail for what it does wrong."""
import re
import shutil
from shlex import quote

import pytest

from machinery import debian_roots, roots
from machinery.debian_roots import with_root
from machinery.program import PROGRESS, START
from machinery.run import run

pytestmark = [pytest.mark.slow, pytest.mark.root]

RELEASES = debian_roots.releases()
# A run's name, the release it starts in, and piuparts' options of the
# distributions it goes through.
PIUPARTS = [(release, release, [f"--distribution={release}"]) for release in RELEASES] + [
    ("distupgrade", RELEASES[0], ["-d", RELEASES[0], "-d", RELEASES[-1]])]


@pytest.mark.parametrize("name, release, options", PIUPARTS, ids=[row[0] for row in PIUPARTS])
def test_piuparts(name, release, options, deb, tmp_path):
    chroot = tmp_path / f"piuparts-{name}"
    roots.unpack(roots.debian_root(release), chroot)
    log = tmp_path / f"piuparts-{name}.log"
    # Debian 13's debconf leaves its temporary folder for configuration
    # scripts behind, which Debian 13's piuparts ignores and Debian 12's,
    # this one, does not know of.
    try:
        done = run(["piuparts", f"--existing-chroot={chroot}", "--hard-link",
                    "--mirror=http://deb.debian.org/debian main", "--ignore=/var/cache/debconf/tmp.ci/", *options,
                    f"--tmpdir={tmp_path}", f"--log-file={log}", deb], within=3600, check=False, capture=True)
    finally:
        shutil.rmtree(chroot, ignore_errors=True)
    text = log.read_text(errors="replace") if log.exists() else done.stdout + done.stderr
    said = re.findall(r"(?m)^[0-9.ms]+ (?:INFO|ERROR): (?:PASS|FAIL|Can't test upgrade|.*upgrade).*$", text)
    print("\n".join(said))
    assert done.returncode == 0, f"piuparts ended with status {done.returncode} (its log: {log}):\n" + \
        "\n".join(said + text.splitlines()[-40:])


def autopkgtest_on(release, dsc, package, folder):
    """autopkgtest of the source package on package, in a fresh root of
    release: its status, and its lines of the test's verdicts."""
    output = folder / f"autopkgtest-{release}-{package.name}"
    status, log = with_root(roots.debian_root(release), "autopkgtest", f"--output-dir={output}", dsc, package,
                            "--", "chroot", log=f"{output}.log")
    said = "\n".join(re.findall(r"(?m)^(?:first-lines|autopkgtest .*(?:PASS|FAIL)).*$", log))
    return status, said, log


@pytest.mark.parametrize("release", RELEASES)
def test_autopkgtest(release, dsc, deb, tmp_path):
    status, said, log = autopkgtest_on(release, dsc, deb, tmp_path)
    print(said)
    assert status == 0, f"autopkgtest ended with status {status}, not 0:\n" + "\n".join(log.splitlines()[-40:])


# Stand-ins for the program, each wrong in one way: its name, the words
# debian/tests must fail it with, and its text.
# Each writes the program's own lines (machinery/program.py), or one of
# them misspelt.
THREE_LINES = f"printf '%s\\n' {quote(START)} {quote(PROGRESS)} {quote(PROGRESS)}"
STAND_INS = [
    ("wrong-line", "not heartbeat's first lines",
     f"#!/bin/sh\necho {quote(START)}\nwhile :; do echo {quote(PROGRESS[:-3] + PROGRESS[-2:])}; sleep 0.01; done"),
    ("nothing", "heartbeat ended by itself", "#!/bin/sh"),
    ("sleeper", "not busy", f"#!/bin/sh\n{THREE_LINES}\nexec sleep 1000"),
    ("deaf", "still running 10 s after SIGTERM", f"#!/bin/sh\ntrap '' TERM\n{THREE_LINES}\nwhile :; do :; done"),
]


@pytest.mark.parametrize("name, words, program", STAND_INS, ids=[row[0] for row in STAND_INS])
def test_autopkgtest_fails_a_stand_in(name, words, program, dsc, version, first, tmp_path):
    """A .deb of the same name and version whose program is a stand-in:
    debian/tests must fail it (autopkgtest's status 4: a test failed) for
    what it does wrong, saying so, or it is a test that cannot fail."""
    folder = tmp_path / "stand-in"
    (folder / "DEBIAN").mkdir(parents=True)
    (folder / "usr/bin").mkdir(parents=True)
    (folder / "DEBIAN/control").write_text(
        f"Package: cpu-heartbeat\nVersion: {version}\nArchitecture: amd64\nMaintainer: nobody <nobody@localhost>\n"
        "Description: a wrong program\n")
    (folder / "usr/bin/heartbeat").write_text(program + "\n")
    (folder / "usr/bin/heartbeat").chmod(0o755)
    package = tmp_path / f"cpu-heartbeat_{version}_amd64-{name}.deb"
    run(["dpkg-deb", "--root-owner-group", "--build", folder, package], within=120, capture=True)
    status, said, log = autopkgtest_on(first, dsc, package, tmp_path)
    assert status == 4, f"autopkgtest ended with status {status}, not 4:\n" + "\n".join(log.splitlines()[-40:])
    assert f"first-lines FAILED: {words}" in log, \
        f"autopkgtest failed the stand-in {name}, but not for '{words}':\n{said}"
    print(f"autopkgtest failed the stand-in {name}: "
          + next(line for line in log.splitlines() if f"first-lines FAILED: {words}" in line))
