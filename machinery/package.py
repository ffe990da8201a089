"""The release files in dist/, with a SHA256SUMS file (scripts/package's
header says what they are and how to ask for some of them).

An archive is the one the suite made and checked (the ctest tests
archive_made and archive_checked) in the target's own build folder, where
its cpack leaves it (handoffs.build_archive), when scripts/test-all has
marked that build as tested from these very sources (version.is_tested):
the file shipped is then the file tested. Otherwise the target is built
here, without its tests, in build/package/TARGET; --tested makes that a
failure instead. A target that cannot be built is a failure: none is
skipped.

The same sources give the same bytes, wherever and whenever they are
packaged: every file carries the commit's time (source_date_epoch), the
programs hold no build folder, the archives' order, owners and modes do
not depend on the machine.
"""
import os
import shutil
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

from machinery import ROOT, debian_build, image_build, release_key, releases, signature, targets
from machinery.handoffs import DIST, build_archive, release_sums
from machinery.handoffs import release_key as given_key
from machinery.run import Failure, fail, run
from machinery.version import (debian_version, in_git, is_tested, project_version, source_date_epoch,
                               version_failures)

LOGS = ROOT / "build" / "package"
"""Each job's log, named after it."""

BUILD_DEADLINE = 3600
"""A target's configure, build or cpack, on a machine busy with all the rest."""

def environment():
    """What every file made here is made under: the commit's time, UTC for
    the .zip's local times, the C locale, files 0644 and folders 0755
    whatever the caller's umask, and every core for the builds."""
    source_date_epoch()
    os.environ.update(TZ="UTC", LC_ALL="C")
    os.environ.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", str(len(os.sched_getaffinity(0))))
    os.umask(0o022)


def archive_file(target):
    """A target's archive: the one its tested build made, or that of a build here."""
    tested = ROOT / "build" / target
    return build_archive(tested if is_tested(tested) else LOGS / target)


def archive(target, tested_only):
    """One target's archive: its tested build's, or a fresh build of the
    program alone and its archive; its log in build/package/TARGET.log."""
    if is_tested(ROOT / "build" / target):
        print(f"=== {target}: the archive its tested build made and checked, {archive_file(target)}", flush=True)
        if not archive_file(target).is_file():
            fail(f"{target}: no {archive_file(target)}")
        return
    if tested_only:
        fail(f"{target}: build/{target} is no tested build of these sources (scripts/test-all makes one)")
    folder = LOGS / target
    shutil.rmtree(folder, ignore_errors=True)
    with open(LOGS / f"{target}.log", "w") as log:
        steps = ([["cmake", "--preset", "target", "-B", folder, "-DBUILD_TESTING=OFF"], ROOT],
                 [["cmake", "--build", folder], ROOT], [["cpack"], folder])
        for command, cwd in steps:
            done = run(command, cwd=cwd, env={"HEARTBEAT_TARGET": target}, within=BUILD_DEADLINE, check=False,
                       stdout=log, stderr=subprocess.STDOUT)
            if done.returncode != 0:
                fail(f"{target}: {' '.join(map(str, command))} failed with status {done.returncode}"
                     f" (log: {log.name}):\n{tail(log.name)}")


def tail(path, lines=40):
    """A log's last lines, which say why its job failed."""
    with open(path, errors="replace") as file:
        return "".join(file.readlines()[-lines:])


def debian(architectures):
    """The Debian packages (machinery.debian_build), its log in
    build/package/debian.log."""
    with open(LOGS / "debian.log", "w") as log:
        try:
            debian_build.make(architectures, log)
        except Failure as failure:
            print(f"=== FAILED: {failure}", file=log, flush=True)
            fail(f"the Debian packages: {failure} (log: {log.name}):\n{tail(log.name)}")


def wanted(names, debian_architectures):
    """The targets whose archives and the architectures whose .debs the
    command line names: all of them when it names none."""
    if not names:
        return [row["target"] for row in targets.rows()], list(debian_architectures)
    archives, debs = [], []
    for name in names:
        if name == "debian":
            debs = list(debian_architectures)
        elif name.startswith("debian-"):
            debs.append(name[len("debian-"):])
        else:
            targets.row(name)
            archives.append(name)
    for architecture in debs:
        if architecture not in debian_architectures:
            fail(f"debian-{architecture}: targets.tsv gives no .deb for it ({' '.join(debian_architectures)})")
    return archives, debs


def make(argv):
    """Everything the command line asks for, then its sums and signatures;
    every part is made, and each that failed is named at the end."""
    if shutil.which("dpkg-parsechangelog") is None:
        fail("debian/changelog names the version, and reading it needs dpkg-dev")
    environment()
    for failure in version_failures():
        fail(failure)
    version = project_version()
    tested_only = argv[:1] == ["--tested"]
    names = argv[1:] if tested_only else argv
    debian_architectures = [row["deb"] for row in targets.rows(wanted=("deb",)) if row["deb"] != "-"]
    archives, debs = wanted(names, debian_architectures)
    if debs and os.geteuid() != 0:
        fail("the Debian packages are built in clean Debian roots, which needs root: run it as root, "
             "or name the targets to make only their archives")
    began = time.monotonic()
    shutil.rmtree(DIST, ignore_errors=True)
    shutil.rmtree(LOGS, ignore_errors=True)
    DIST.mkdir(parents=True)
    LOGS.mkdir(parents=True)
    failed, passed = [], []
    # Threads that each wait on their own commands: the builds run side by side.
    with ThreadPoolExecutor(max_workers=len(archives) + 1) as pool:
        jobs = {target: pool.submit(archive, target, tested_only) for target in archives}
        if debs:
            jobs["debian"] = pool.submit(debian, debs)
        for name, job in jobs.items():
            try:
                job.result()
                passed.append(name)
                print(f"=== {name}: passed", flush=True)
            except Failure as failure:
                failed.append(name)
                print(f"=== {name} FAILED: {failure}", flush=True)
    for target in archives:
        if target not in failed:
            shutil.copy(archive_file(target), DIST)
    # The Windows zips' heartbeat.exe, signed where the packaging is given a
    # certificate (cmake/package_staging.cmake): a tested build's zip holds
    # what its own packaging was given, which must be what this one is given.
    zips = sorted(DIST.glob("*.zip"))
    if zips:
        try:
            wrong, found = signature.shipped_failures(zips, os.environ.get("HEARTBEAT_CODESIGN_CERT", ""))
        except Failure as failure:
            wrong = [str(failure)]
        failed += [f"heartbeat.exe's signature: {each}" for each in wrong]
        if not wrong:
            print(f"=== {found}")
    # The image holds the static programs: made whenever their tarballs are.
    if any(target.startswith("linux-") for target in archives):
        try:
            image_build.make(version)
        except Failure as failure:
            failed.append(f"the container image: {failure}")
    # Signed by the release key where the maintainer gives one: its public
    # half is a release file, listed in SHA256SUMS; the apt repository and
    # the signature of SHA256SUMS come after the sums.
    key = given_key()
    release_key.publish(DIST, key)
    release_sums(DIST)
    release_key.sign_release(DIST, key)
    # All of it: exactly the files targets.tsv gives, the ones the README names.
    if not names:
        wrong = releases.name_failures(os.listdir(DIST), (ROOT / "README.md").read_text(encoding="utf-8"), version,
                                       debian_version(), signed=bool(key))
        if wrong:
            failed.append(f"the release files' names: dist/: {'; '.join(wrong)}")
        else:
            print(f"=== dist/: the release files of {version} targets.tsv gives, and the README names no other")
    for name in failed:
        print(f"=== FAILED: {name}")
    print(f"=== package: {len(passed)} passed, {len(failed)} failed, {time.monotonic() - began:.0f} s")
    if failed:
        fail(f"{len(failed)} failed: {', '.join(failed)}")
    for target in archives:
        if is_tested(ROOT / "build" / target):
            print(f"=== {target}'s archive is the file its tested build checked")
    source = (f"commit {run(['git', 'rev-parse', '--short', 'HEAD'], cwd=ROOT, capture=True).stdout.strip()}"
              if in_git() else f"the files in {ROOT} (not a git checkout)")
    dated = time.strftime("%F %T UTC", time.gmtime(int(os.environ["SOURCE_DATE_EPOCH"])))
    print(f"=== In dist/, from {source}, files dated {dated}:")
    print((DIST / "SHA256SUMS").read_text(), end="")


if __name__ == "__main__":
    try:
        make(sys.argv[1:])
    except Failure as failure:
        sys.exit(f"=== package FAILED: {failure}")
