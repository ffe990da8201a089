"""What the Debian packages' checks share: the packages scripts/package-debian
left in dist/ and its builds' hand-offs in build/debian, the clean root of
each release, the README's lines they run, and what is costly to make and
made once for every worker of pytest-xdist (the next version's .deb, the
list of the build's tests, the watcher of busy): under a lock in the folder
the workers share, the first to ask makes it, and a failure to make it is
told to each that asks after."""
import fcntl
import json
import os
import re
import shutil

import pytest

from machinery import ROOT, debian_roots, handoffs, readme as readmes, releases, roots, shipped, watcher
from machinery import version as versions
from machinery.run import Failure, fail, run



# The longest checks first, so that the workers end together: the booted
# roots, then the other roots, then what reads dist/ alone.
FIRST = ("test_debian_service.py", "test_debian_lifecycle.py", "test_debian_apt_repository.py",
         "test_debian_readme.py", "test_debian_lintian.py")


def pytest_collection_modifyitems(items):
    items.sort(key=lambda item: FIRST.index(item.path.name) if item.path.name in FIRST else len(FIRST))


@pytest.fixture(scope="session")
def version():
    return versions.debian_version()


@pytest.fixture(scope="session")
def deb(version):
    """The amd64 .deb, the one installed, upgraded and booted."""
    return dist_file(f"cpu-heartbeat_{version}_amd64.deb")


@pytest.fixture(scope="session")
def dsc(version):
    return dist_file(f"cpu-heartbeat_{version}.dsc")


def dist_file(name):
    path = handoffs.DIST / name
    if not path.is_file():
        fail(f"no {path}: run scripts/package-debian first")
    return path


@pytest.fixture(scope="session")
def first():
    """The oldest release, where a check needs one root of any."""
    return debian_roots.releases()[0]


@pytest.fixture(scope="session")
def shared(tmp_path_factory):
    """The folder every worker of this run sees (the base of their own)."""
    base = tmp_path_factory.getbasetemp()
    return base.parent if os.environ.get("PYTEST_XDIST_WORKER") else base


def made_once(shared, name, make):
    """shared/name, made by make(path) by the first worker to ask, under a
    lock the others wait on."""
    made, failed = shared / name, shared / f"{name}.failed"
    with open(shared / f"{name}.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if failed.exists():
            fail(failed.read_text())
        if not made.exists():
            try:
                make(made)
            except Failure as error:
                failed.write_text(f"{name} could not be made: {error}")
                raise
    return made


# --- The README's lines ------------------------------------------------------


def marked(document, name, index=None):
    """The lines of the blocks document marks tested-by=name, or of its
    index-th (from 0)."""
    found = readmes.blocks((ROOT / document).read_text(encoding="utf-8"), name)
    return "\n".join(line for block in (found if index is None else found[index:index + 1]) for line in block.lines)


@pytest.fixture(scope="session")
def readme_lines():
    """The README's lines for the .deb: its install command, its clean-out
    of obsolete packages, its build from source; the unit's lines, and the
    service document's security rating and one-off copy."""
    lines = {"install": marked("README.md", "check-debian", 0), "keep": marked("README.md", "check-debian", 1),
             "build": marked("README.md", "package-debian"), "unit": marked("README.md", "check-debian", 2),
             "security": marked("docs/service.md", "check-debian", 0),
             "once": marked("docs/service.md", "check-debian", 1)}
    assert "apt-get install" in lines["install"], "README.md shows no .deb install command"
    assert "apt purge" in lines["keep"], "README.md shows no clean-out of obsolete packages"
    assert "dpkg-buildpackage" in lines["build"], "README.md shows no build-from-source command"
    assert "systemctl start heartbeat@" in lines["unit"], "README.md shows no systemctl line for the unit"
    assert "systemd-run" in lines["once"], "docs/service.md shows no systemd-run line"
    assert lines["security"].startswith("systemd-analyze security "), \
        f"docs/service.md marks no systemd-analyze security line, but '{lines['security']}'"
    return lines


# --- Made once for all ---------------------------------------------------------


@pytest.fixture(scope="session")
def watch_activity(shared):
    """The judge of busy that the unit's checks hand into their roots."""
    def built(path):
        shutil.copy(watcher.watch_activity(), path)
    return made_once(shared, "watch_activity", built)


@pytest.fixture(scope="session")
def next_deb(shared, dsc, first):
    """Version N+1's .deb, to upgrade to: the source package in a scratch
    copy, bumped as a release bumps it (machinery.releases' bump: project()'s
    VERSION, a new entry of debian/changelog, the README's names), built by
    package-debian in the run's clean root of the first release."""
    def built(path):
        copy = shared / "next"
        shutil.rmtree(copy, ignore_errors=True)
        run(["dpkg-source", "--no-check", "-x", dsc, copy], within=120, capture=True)
        old = versions.project_version()
        bumped = releases.next_version(old)
        releases.bump(str(copy), old, bumped)
        with open(shared / "next.log", "w", encoding="utf-8") as log:
            done = run([copy / "scripts/package-debian", "amd64"], cwd=copy, within=3600, check=False,
                       env=handoffs.handing(roots=roots.debian_root(first).parent, apt_cache=handoffs.apt_cache()),
                       stdout=log, stderr=log)
        if done.returncode != 0:
            tail = (shared / "next.log").read_text(errors="replace").splitlines()[-40:]
            fail(f"the next version's build failed (its log: {shared / 'next.log'}):\n" + "\n".join(tail))
        os.link(copy / f"dist/cpu-heartbeat_{bumped}-1_amd64.deb", path)
        shutil.rmtree(copy)
    return made_once(shared, "next.deb", built)


@pytest.fixture(scope="session")
def tests_listed(shared):
    """The tests the amd64 build must have run: those ctest lists for the
    arguments debian/rules gives it, by the native GCC build of this
    machine's CPU (built here first where the suite has not). Listed once
    for all: ctest lists the process tests by rewriting a file of the build
    folder (gtest_discover_tests' PRE_TEST), which a second listing at the
    same moment reads half written."""
    def listed(path):
        found = re.search(r"(?m)^\tdh_auto_test -- 'ARGS\+=([^']*)'", (ROOT / "debian/rules").read_text())
        if not found:
            fail("debian/rules gives ctest no arguments in override_dh_auto_test")
        target = {"HEARTBEAT_TARGET": "linux-amd64"}
        if not (ROOT / "build/linux-amd64/CMakeCache.txt").exists():
            run(["cmake", "--preset", "target"], cwd=ROOT, env=target, capture=True)
            run(["cmake", "--build", ROOT / "build/linux-amd64"], cwd=ROOT, within=1800, capture=True)
        shown = run(["ctest", "--preset", "target", "--show-only=json-v1", *found.group(1).split()], cwd=ROOT,
                    env=target, within=300, capture=True)
        path.write_text(shown.stdout)
    with open(made_once(shared, "tests-listed.json", listed), encoding="utf-8") as file:
        return shipped.listed_tests(json.load(file))
