"""The second build's fixtures (second_build.py says what it varies), and
--variations, which checks only what the build sees through them."""
import os
import shlex
import subprocess
import time

import pytest

from machinery import ROOT
from machinery.handoffs import DEBIAN, DIST, apt_cache, handing
from machinery.run import end, fail, run, start, wait_until
from second_build import (CLONE, LOG, SECOND, SECOND_BUILD_DEADLINE, VARIATION_NAMES, WORK, chain, clean,
                          dist_failures, sees)


def pytest_addoption(parser):
    parser.addoption("--variations", action="store_true",
                     help="check only what the second build sees through its variations, without building")


def pytest_configure(config):
    config.addinivalue_line("markers", "second_build: compares the second build's files with dist/'s")


def pytest_collection_modifyitems(config, items):
    if config.getoption("--variations"):
        kept = [item for item in items if "second_build" not in item.keywords]
        config.hook.pytest_deselected(items=[item for item in items if item not in kept])
        items[:] = kept


@pytest.fixture(scope="session")
def second_clone():
    """The commit cloned, seen through disorderfs at SECOND, which shuffles
    each folder's entries at every listing; the Debian roots are unpacked
    beside it, on the disk. Hard links to dist/'s roots, which the clone's
    scripts/package-debian takes as roots made earlier in this run."""
    if not DIST.is_dir():
        fail("no dist/: run scripts/package first")
    wrong = dist_failures()
    if wrong:
        fail(wrong)
    commit = run(["git", "rev-parse", "HEAD"], cwd=ROOT, capture=True).stdout.strip()
    if run(["git", "diff", "--quiet", "HEAD"], cwd=ROOT, check=False).returncode:
        print(f"=== Uncommitted changes are not checked: packaging commit {commit[:7]}")
    clean()
    WORK.mkdir(parents=True)
    run(["git", "clone", "-q", "--no-local", "--no-checkout", ROOT, CLONE])
    run(["git", "-C", CLONE, "checkout", "-q", "--detach", commit])
    for folder in (CLONE / "build/given-roots", CLONE / "build/roots", WORK / "path", SECOND):
        folder.mkdir(parents=True, exist_ok=True)
    for tarball in DEBIAN.glob("*.tar"):
        os.link(tarball, CLONE / "build/given-roots" / tarball.name)
    disorder = start(["disorderfs", "-f", "-q", "--multi-user=yes", "--shuffle-dirents=yes", "-o",
                      "allow_other,suid,dev", CLONE, SECOND])
    try:
        wait_until(lambda: run(["mountpoint", "-q", SECOND], check=False).returncode == 0, 5,
                   f"disorderfs to mount {SECOND}")
        run(["mount", "--bind", CLONE / "build/roots", SECOND / "build/roots"])
        yield commit
    finally:
        try:
            clean()
        finally:
            end(disorder)
            run(["rm", "-rf", "--one-file-system", WORK])


@pytest.fixture(scope="session")
def seen_through_all(second_clone):
    return sees(VARIATION_NAMES)


@pytest.fixture(scope="session")
def second_dist(second_clone):
    """dist/ packaged again, through every variation, from the clone; its log
    in build/check-reproducible/second-build.log."""
    LOG.parent.mkdir(parents=True, exist_ok=True)
    handed = handing(roots=SECOND / "build" / "given-roots", apt_cache=apt_cache())
    began = time.monotonic()
    with open(LOG, "w") as log:
        done = run([*chain(VARIATION_NAMES), "env", "-u", "SOURCE_DATE_EPOCH",
                    *(f"{name}={value}" for name, value in handed.items()), "scripts/package"],
                   cwd=CLONE, within=SECOND_BUILD_DEADLINE, check=False, stdout=log, stderr=subprocess.STDOUT)
    if done.returncode:
        fail(f"scripts/package failed in {SECOND} (status {done.returncode}, log: {LOG}):\n"
             + "\n".join(LOG.read_text(errors="replace").splitlines()[-40:]))
    print(f"    packaged in {time.monotonic() - began:.0f} s: {shlex.join(map(str, chain(VARIATION_NAMES)))}")
    return SECOND / "dist"
