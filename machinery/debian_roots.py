"""The Debian releases and architectures the packages are for, and the ways
a check enters a fresh root of a release: running a POSIX sh script of
scripts/in-debian-root in it, booting it with systemd, handing it to a tool
that enters it itself, and a .deb taken apart, changed and built again as
dpkg-deb builds it. The roots themselves are scripts/debian-root's, run as
a command: it owns their namespaces, mounts and apt cache."""
import functools
import re
import shutil
import subprocess
import tarfile
from pathlib import Path

from machinery import ROOT, roots, targets
from machinery.run import Failure, fail, run

DEBIAN_ROOT = ROOT / "scripts" / "debian-root"
# The scripts that run inside a root, which has no Python: POSIX sh.
IN_ROOT = ROOT / "scripts" / "in-debian-root"
# A booted root may run its script twice (a reboot), each within
# debian-root's own HEARTBEAT_BOOT_DEADLINE (600 s by default), and
# installs systemd first.
BOOT_DEADLINE = 1800


def releases():
    """The supported Debian releases, oldest first, as targets.tsv names
    them."""
    named = [row["codename"] for row in targets.rows(wanted=("codename",)) if row["codename"] != "-"]
    return list(dict.fromkeys(named))


def deb_rows():
    """targets.tsv's rows that have a .deb."""
    return [row for row in targets.rows(wanted=("deb",)) if row["deb"] != "-"]


@functools.cache
def architectures_of(release):
    """The architectures a release has, as its own Release file in the
    clean root names them: what Debian's archive builds there."""
    tarball = roots.debian_root(release)
    with tarfile.open(tarball) as archive:
        member = next((m for m in archive if re.search(rf"_dists_{release}_InRelease$", m.name)), None)
        text = archive.extractfile(member).read().decode() if member else ""
    found = re.search(r"(?m)^Architectures: (.*)$", text)
    if not found:
        fail(f"{tarball} names no architectures")
    return found.group(1).split()


def failure_of(output, what, status, log):
    """Why a root's run failed: from the first line its script said FAILED
    (common.sh's fail) to the end, else the output's last 40 lines."""
    lines = output.splitlines()
    first = next((i for i, line in enumerate(lines) if re.match(r"=== \S+ FAILED: ", line)), None)
    said = lines[first:] if first is not None else lines[-40:]
    return f"{what} ended with status {status} (its log: {log}):\n" + "\n".join(said)


def debian_root(mode, tarball, *arguments, log, within):
    """scripts/debian-root MODE TARBALL ARGUMENTS, its output in the file
    log; the output, or Failure saying why it failed."""
    with open(log, "w", encoding="utf-8") as file:
        done = run([DEBIAN_ROOT, mode, tarball, *arguments], within=within, check=False, stdout=file,
                   stderr=subprocess.STDOUT)
    output = Path(log).read_text(encoding="utf-8", errors="replace")
    if done.returncode != 0:
        what = f"{Path(arguments[1]).name} in a fresh {Path(tarball).stem} root"
        raise Failure(failure_of(output, what, done.returncode, log))
    return output


def run_in(tarball, exchange, script, *arguments, log, within=1200):
    """SCRIPT of scripts/in-debian-root, as root in a fresh root of the
    tarball, exchange bound at /exchange."""
    return debian_root("run", tarball, exchange, IN_ROOT / script, *arguments, log=log, within=within)


def boot(tarball, exchange, script, *arguments, log):
    """SCRIPT in a fresh root of the tarball booted with systemd as its
    PID 1, once the system is up (and again, should it ask to be booted
    again)."""
    return debian_root("boot", tarball, exchange, IN_ROOT / script, *arguments, log=log, within=BOOT_DEADLINE)


def with_root(tarball, *command, log, within=1800):
    """A tool that enters the root itself (autopkgtest's chroot testbed):
    its status and output, the root's path its last argument."""
    with open(log, "w", encoding="utf-8") as file:
        done = run([DEBIAN_ROOT, "with", tarball, *command], within=within, check=False, stdout=file,
                   stderr=subprocess.STDOUT)
    return done.returncode, Path(log).read_text(encoding="utf-8", errors="replace")


def unpack(tarball, folder):
    """The root unpacked into folder, for a tool that makes its own root
    from a folder (piuparts' --existing-chroot)."""
    run([DEBIAN_ROOT, "unpack", tarball, folder], within=600, capture=True)


def rebuilt(deb, folder, name, change):
    """deb taken apart in folder/name, changed by change(the unpacked
    folder), and built again as folder/name.deb, as dpkg-deb builds one."""
    unpacked = Path(folder) / name
    shutil.rmtree(unpacked, ignore_errors=True)
    run(["dpkg-deb", "--raw-extract", deb, unpacked], within=120, capture=True)
    change(unpacked)
    made = Path(folder) / f"{name}.deb"
    run(["dpkg-deb", "--root-owner-group", "--build", unpacked, made], within=120, capture=True)
    return made
