"""The Debian releases and architectures the packages are for, and the ways
a check enters a fresh root of a release, its output kept in a log and its
failure told by the line its script said FAILED: running a POSIX sh script
of scripts/in-debian-root in it, booting it with systemd, handing it to a
tool that enters it itself; and a .deb taken apart, changed and built
again as dpkg-deb builds it. The roots themselves, their namespaces, mounts
and apt cache, are machinery/roots.py's."""
import functools
import re
import shutil
import subprocess
import tarfile
from pathlib import Path

from machinery import ROOT, roots, targets
from machinery.run import Failure, fail, run

# The scripts that run inside a root, which has no Python: POSIX sh.
IN_ROOT = ROOT / "scripts" / "in-debian-root"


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


def _logged(log, what, enter):
    """enter(file) runs a root with its output to the file log: the
    output, or Failure saying why it failed."""
    with open(log, "w", encoding="utf-8") as file:
        status = enter(file)
    output = Path(log).read_text(encoding="utf-8", errors="replace")
    if status != 0:
        raise Failure(failure_of(output, what, status, log))
    return output


def run_in(tarball, exchange, script, *arguments, log, within=1200):
    """SCRIPT of scripts/in-debian-root, as root in a fresh root of the
    tarball, exchange bound at /exchange: its output."""
    return _logged(log, f"{script} in a fresh {Path(tarball).stem} root", lambda file: roots.run_script(
        tarball, exchange, IN_ROOT / script, *arguments, within=within, check=False, stdout=file,
        stderr=subprocess.STDOUT))


def boot(tarball, exchange, script, *arguments, log):
    """SCRIPT in a fresh root of the tarball booted with systemd as its
    PID 1, once the system is up (and again, should it ask to be booted
    again): its output."""
    return _logged(log, f"{script} in a fresh {Path(tarball).stem} root booted with systemd",
                   lambda file: roots.boot(tarball, exchange, IN_ROOT / script, *arguments, stdout=file))


def with_root(tarball, *command, log, within=1800):
    """A tool that enters the root itself (autopkgtest's chroot testbed),
    the root's path its last argument: its status and output."""
    with open(log, "w", encoding="utf-8") as file:
        status = roots.fresh(tarball, "with", lambda root: [*command, root], within=within, stdout=file,
                             stderr=subprocess.STDOUT)
    return status, Path(log).read_text(encoding="utf-8", errors="replace")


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
