"""The Debian packages in dist/: the source package
(cpu-heartbeat_VERSION.orig.tar.gz, the .dsc and the .debian.tar.xz) and,
built from it, a .deb for each architecture targets.tsv gives a Debian
release, in a clean root of that release (the oldest supported one with
that architecture).

This machine's own architecture is built by the README's build-from-source
command, as printed, by a user with sudo in a fresh root that has nothing
of the package's yet: the build-time tests run there. Every other one is
cross-built, without them, in a root that holds the release's Build-Depends
once for all its cross builds. Each release's clean root is made once per
run, in build/debian/RELEASE.tar (handoffs.debian_root_tarball; or taken
from the folder the run made them in before, given_roots), and
scripts/check-debian takes its roots from there; the cross builds' roots
stay beside them (debian_build_root_tarball), for a second build of the
same sources. Each build leaves its log, its flags and its .buildinfo in
build/debian/ARCH, and the native one what ctest wrote of its tests. The
files are dated as scripts/package dates them (source_date_epoch). The
builds run as the user build_user gives. Needs root and Debian's archive.
"""
import os
import shutil
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor, as_completed

from machinery import ROOT, readme, roots, targets
from machinery.handoffs import (DEBIAN, DIST, build_user, debian_build_log, debian_build_root_tarball,
                                debian_buildflags, debian_root_tarball, debian_test_results, given_roots)
from machinery.run import Failure, fail, run
from machinery.version import in_git, project_version, source_date_epoch

LOGS = ROOT / "build" / "package"
"""Each job's log, debian-NAME.log."""

IN_ROOT = ROOT / "scripts" / "in-debian-root"
BUILDS_AT_ONCE = 4
"""Each build unpacks a root of a gigabyte or more: on few cores more at
once would not end sooner."""

BUILD_DEADLINE = 3600
"""A build in a root, the tests of the native one included, on a busy machine."""

PARALLEL = "2"
"""The jobs each dpkg-buildpackage runs: four builds at once share the cores."""


def in_exchange(path):
    """A file of build/debian as the roots see it, where roots.run binds it."""
    return f"/exchange/{path.relative_to(DEBIAN)}"


def releases_of():
    """The release each architecture's .deb is built for, from targets.tsv."""
    return {row["deb"]: row["codename"] for row in targets.rows(wanted=("deb", "codename")) if row["deb"] != "-"}


def readme_build():
    """The README's build-from-source command, the block it marks
    tested-by=package-debian."""
    command = "\n".join(readme.lines((ROOT / "README.md").read_text(encoding="utf-8"), "package-debian"))
    if "dpkg-buildpackage" not in command:
        fail(f"README.md marks no build-from-source command (found '{command}')")
    return command


def sources(folders, tarball):
    """The sources under the folders named, as a tar file: in a git checkout
    the files git tracks, outside one every file but what packaging makes."""
    if in_git():
        listed = run(["git", "ls-files", "-z", "--", *folders], cwd=ROOT, capture=True).stdout
        run(["tar", "--create", "--null", "--files-from=-", "--ignore-failed-read", "-f", tarball], cwd=ROOT,
            input=listed)
    else:
        run(["tar", "--create", "--exclude-vcs", "--exclude=./build", "--exclude=./dist", "--exclude=./.pc",
             "-f", tarball, *folders], cwd=ROOT)


def dated(folder):
    """Every file and folder under folder given the commit's time."""
    run(["find", folder, "-exec", "touch", "--no-dereference", f"--date=@{os.environ['SOURCE_DATE_EPOCH']}", "{}",
         "+"])


def debian_source(version, log):
    """Debian's source package in build/debian/source: the orig tarball
    holds every file but debian/, which goes in the .debian.tar.xz."""
    folder, top = DEBIAN / "source", f"cpu-heartbeat-{version}"
    shutil.rmtree(folder, ignore_errors=True)
    (folder / top).mkdir(parents=True)
    logged = dict(stdout=log, stderr=subprocess.STDOUT)
    stream = folder / "sources.tar"
    sources(["."], stream)
    run(["tar", "-x", "-C", folder / top, "--exclude=./debian", "--exclude=debian", "-f", stream], **logged)
    dated(folder / top)
    orig = folder / "orig.tar"
    run(["tar", "--create", "--sort=name", "--format=gnu", "--owner=0", "--group=0", "--numeric-owner",
         "--mode=u=rwX,go=rX", f"--mtime=@{os.environ['SOURCE_DATE_EPOCH']}", "-f", orig, top], cwd=folder, **logged)
    with open(folder / f"cpu-heartbeat_{version}.orig.tar.gz", "wb") as gzipped:
        run(["gzip", "-9n", "-c", orig], stdout=gzipped)
    sources(["debian"], stream)
    run(["tar", "-x", "-C", folder / top, "-f", stream], **logged)
    stream.unlink()
    orig.unlink()
    dated(folder / top / "debian")
    run(["dpkg-source", "--build", top], cwd=folder, **logged)


def taken(tarball, say):
    """A root the run made earlier (given_roots), linked or copied to
    tarball: each release's root, and its cross builds', is made once a run."""
    given = given_roots()
    shared = given / tarball.name if given else None
    if not (shared and shared.is_file()):
        return False
    say(f"    the root made earlier in this run: {shared}")
    try:
        os.link(shared, tarball)
    except OSError:
        shutil.copyfile(shared, tarball)
    return True


def job(name, step, *arguments):
    """One job of the build, its output in build/package/NAME.log; a Failure
    names the job and its log's last lines."""
    log_path = LOGS / f"{name}.log"
    with open(log_path, "w") as log:
        try:
            step(*arguments, log)
        except Failure as failure:
            print(f"=== {name} FAILED: {failure}", file=log, flush=True)
            with open(log_path, errors="replace") as written:
                fail(f"{name} (log: {log_path}):\n{''.join(written.readlines()[-40:])}")


def side_by_side(jobs, say, at_once=None):
    """The jobs, (name, step, arguments...) each, run at once (at_once at
    most); the first failure ends the rest not yet begun, and is raised."""
    if not jobs:
        return
    with ThreadPoolExecutor(max_workers=at_once or len(jobs)) as pool:
        running = {pool.submit(job, *each): each[0] for each in jobs}
        for done in as_completed(running):
            try:
                done.result()
            except Failure:
                for other in running:
                    other.cancel()
                raise
            say(f"=== {running[done]}: passed")


def in_root(tarball, script, *arguments, log=None):
    """A script of scripts/in-debian-root/ run in a fresh root of tarball,
    with build/debian as /exchange."""
    roots.run_script(tarball, DEBIAN, IN_ROOT / script, *arguments, within=BUILD_DEADLINE, stdout=log,
                     stderr=subprocess.STDOUT)


def make(architectures=(), log=sys.stdout):
    """The source package and the .debs of the architectures named (every
    one of targets.tsv when none), in dist/; what it does said to log."""
    def say(line):
        print(line, file=log, flush=True)

    if os.geteuid() != 0:
        fail("the Debian packages are built in clean Debian roots, which needs root")
    if shutil.which("dpkg-parsechangelog") is None:
        fail("debian/changelog names the version, and reading it needs dpkg-dev")
    source_date_epoch()
    os.environ.update(TZ="UTC", LC_ALL="C")
    os.umask(0o022)
    version = project_version()
    native = run(["dpkg", "--print-architecture"], capture=True).stdout.strip()
    user = ":".join(map(str, build_user()))
    release_of = releases_of()
    architectures = list(architectures) or list(release_of)
    for architecture in architectures:
        if architecture not in release_of:
            fail(f"no .deb for {architecture}: targets.tsv gives .debs for {' '.join(release_of)}")
    releases = sorted({release_of[architecture] for architecture in architectures})
    command = readme_build()

    shutil.rmtree(DEBIAN, ignore_errors=True)
    for folder in (DIST, DEBIAN, LOGS):
        folder.mkdir(parents=True, exist_ok=True)
    for old in DIST.glob("cpu-heartbeat_*"):
        old.unlink()
    say(f"=== Debian's source package and a clean root of {' '.join(releases)} (logs: build/package/debian-*.log)")
    # The roots are made while the source package is.
    side_by_side([(f"debian-root-{release}", lambda release, log: roots.make_base(
                      release, debian_root_tarball(release), stdout=log, stderr=subprocess.STDOUT), release)
                  for release in releases if not taken(debian_root_tarball(release), say)]
                 + [("debian-source", debian_source, version)], say)
    # A release's cross builds share one root with its Build-Depends.
    side_by_side([(f"debian-build-root-{release}", lambda release, log: in_root(
                      debian_root_tarball(release), "install-build-deps",
                      in_exchange(debian_build_root_tarball(release)), log=log), release)
                  for release in releases
                  if any(release_of[each] == release and each != native for each in architectures)
                  and not taken(debian_build_root_tarball(release), say)], say)

    def build(architecture, log):
        release = release_of[architecture]
        outputs = [in_exchange(debian_build_log(architecture)), in_exchange(debian_buildflags(architecture))]
        if architecture == native:
            in_root(debian_root_tarball(release), "readme-build", command, PARALLEL, user, *outputs,
                    in_exchange(debian_test_results(architecture)), log=log)
        else:
            in_root(debian_build_root_tarball(release), "cross-build", architecture, PARALLEL, user, *outputs,
                    log=log)

    side_by_side([(f"debian-{architecture}", build, architecture) for architecture in architectures], say,
                 at_once=BUILDS_AT_ONCE)
    # The very files the checks take, not copies, where one file system holds both.
    made = sorted(DEBIAN.glob(f"*/cpu-heartbeat_{version}-*.deb")) + [
        path for ending in ("orig.tar.gz", "dsc", "debian.tar.xz")
        for path in sorted((DEBIAN / "source").glob(f"cpu-heartbeat_*.{ending}"))]
    for path in made:
        shipped = DIST / path.name
        shipped.unlink(missing_ok=True)
        try:
            os.link(path, shipped)
        except OSError:
            shutil.copyfile(path, shipped)
    say(f"=== The Debian packages: the source package and {len(architectures)} .debs in dist/")


if __name__ == "__main__":
    try:
        make(sys.argv[1:])
    except Failure as failure:
        sys.exit(f"=== package-debian FAILED: {failure}")
