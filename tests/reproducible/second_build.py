"""The second build of every release file, from a clone of the commit dist/
was packaged from, through what Debian's reproducible-builds work varies
(reprotest's variations) that a user's machine may vary: 13 of reprotest's
14, VARIATIONS below, a line each. The kernel's version (setarch
--uname-2.6) is not varied: the cross builds install their target's libc6
in the root, whose preinst reads uname -r and refuses a kernel before 3.2.

The .debs are built in Debian roots (machinery.roots), which start from
`env -i`: the clock (faketime's preload), the time zone, the locale, the
extra environment variable and PATH folder reach every build on this
machine (archives, source package, image) but not the .debs', whose
environment the root sets; the names, CPUs, ASLR and umask reach them too,
as a probe run through scripts/debian-root shows. The roots are unpacked
on the plain disk, not through disorderfs: through it a cross build took
122 s, not 17 s, writing its root's 18,000 files through FUSE; the .debs'
own sources are read through disorderfs while the source package is made,
and the builds in the roots meet the disk's order. The user and home are
varied for the .debs, built by a user; the rest is built as root.

It builds in the Debian roots dist/'s build made (handoffs.DEBIAN), so no
root is made twice. Only committed work is checked: it is the commit that
is cloned. A signed dist/ (HEARTBEAT_RELEASE_KEY) is signed again by the
same key; the signatures, which carry their time, are not compared, what
they sign is.
"""
import os
import shutil
import time

from machinery import ROOT
from machinery.handoffs import DEBIAN, DIST, handing, release_key
from machinery.run import run

WORK = ROOT / "build" / "reproducible"
SECOND = WORK / "second" / "clone" / "of" / "heartbeat"
"""The clone as the second build sees it: a deeper folder, through disorderfs."""
CLONE = WORK / "clone"
SEES = ROOT / "scripts" / "what-a-build-sees"
LOG = ROOT / "build" / "check-reproducible" / "second-build.log"
SECOND_BUILD_DEADLINE = 7200
"""Every release file made again, under a clock a year ahead on half the CPUs."""


def fewer_cpus():
    """The first half of the CPUs this may use, rounded up."""
    cpus = sorted(os.sched_getaffinity(0))
    return cpus[:(len(cpus) + 1) // 2]


def variations():
    """Each variation: its name, what scripts/what-a-build-sees must show of
    it (NAME, GLOB), and the command that applies it to the rest."""
    cpus = fewer_cpus()
    return [
        # The build path and the file order: the clone in a deeper folder, through disorderfs.
        ("path", [("path", str(SECOND)), ("order", "not as stored")], ["env", f"--chdir={SECOND}"]),
        # The clock: a year and a week ahead; SOURCE_DATE_EPOCH left for scripts/package to take from git.
        ("clock", [("clock", "373 days ahead")], ["env", "FAKETIME_DONT_FAKE_MONOTONIC=1", "faketime", "-f", "+373d"]),
        ("umask", [("umask", "0077")], ["sh", "-c", 'umask 077 && exec "$@"', "umask"]),
        # The time zone: UTC+14.
        ("timezone", [("timezone", "+1400")], ["env", "TZ=Pacific/Kiritimati"]),
        # The locale: C, not C.UTF-8.
        ("locale", [("locale", "LANG=C LC_ALL=C")], ["env", "LANG=C", "LC_ALL=C"]),
        # The user who builds the .debs: another name, number and home folder.
        ("user", [("user", "reprotest:2345")],
         ["env", *(f"{name}={value}" for name, value in handing(build_user=("reprotest", 2345)).items())]),
        # The CPUs: half of them, so nproc and the builds' parallelism differ.
        ("cpus", [("cpus", str(len(cpus)))], ["taskset", "-c", ",".join(map(str, cpus))]),
        # The host and domain names: a UTS namespace of its own.
        ("names", [("hostname", "second-build"), ("domainname", "second-build.invalid")],
         ["unshare", "--uts", "sh", "-c", 'hostname second-build && domainname second-build.invalid && exec "$@"',
          "names"]),
        # Address space layout randomisation: off.
        ("aslr", [("aslr", "off")], ["setarch", "-R"]),
        # The environment: one variable more.
        ("environment", [("environment", "*,SECOND_BUILD_EXTRA,*")], ["env", "SECOND_BUILD_EXTRA=1"]),
        # The exec path: a folder more on PATH, searched first.
        ("exec-path", [("exec-path", f"{WORK / 'path'}:*")], ["env", f"PATH={WORK / 'path'}:{os.environ['PATH']}"]),
    ]


VARIATION_NAMES = [name for name, _, _ in variations()]


def chain(names):
    """The commands of the variations named, one after the other."""
    return [word for name, _, command in variations() if name in names for word in command]


def dist_failures():
    """What keeps dist/ from being checked: nothing, or why not."""
    if run(["sha256sum", "--check", "--quiet", "SHA256SUMS"], cwd=DIST, check=False, capture=True).returncode:
        return "dist/ does not hold what its SHA256SUMS lists: run scripts/package first"
    # Both builds would make the same short list: what it lists is checked
    # here (but its signature and the apt repository, whose InRelease lists
    # its own).
    beside = {entry.name for entry in DIST.iterdir()} - {"SHA256SUMS", "SHA256SUMS.asc", "apt"}
    listed = [line.split(None, 1)[1] for line in (DIST / "SHA256SUMS").read_text().splitlines()]
    unlisted = sorted(beside.symmetric_difference(listed) | {name for name in listed if listed.count(name) > 1})
    if unlisted:
        return f"dist/SHA256SUMS does not list each file beside it once: {' '.join(unlisted)}"
    if (DIST / "SHA256SUMS.asc").is_file() and not release_key():
        return ("dist/ is signed: give the packaging the key that signed it (HEARTBEAT_RELEASE_KEY, "
                "machinery/handoffs.py), which signs the second build too")
    if not list(DEBIAN.glob("*.tar")):
        return f"no Debian roots in {DEBIAN}: run scripts/package first"
    if shutil.which("faketime") is None:
        return "no faketime: scripts/install-test-tools installs it"
    return None


def clean():
    """The work folder gone, its mounts first."""
    for mount in (SECOND / "build" / "roots", SECOND):
        if run(["mountpoint", "-q", mount], check=False).returncode == 0:
            run(["umount", mount])
    run(["rm", "-rf", "--one-file-system", WORK])


def sees(names):
    """What scripts/what-a-build-sees, from the clone as stored, shows
    through the variations named: NAME -> what it saw."""
    shown = run([*chain(names), SEES, CLONE, str(int(time.time()))], cwd=CLONE, capture=True).stdout
    return dict(line.split(" ", 1) for line in shown.splitlines())
