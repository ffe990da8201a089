"""Clean Debian roots, made with mmdebstrap, for building and testing the
Debian package as Debian's build daemons do; every step that needs a Debian
root takes it from here (scripts/debian-root's header gives the command
line of each mode).

The packages apt downloads are kept in one folder (handoffs.apt_cache),
copied into each root before and back after, so that no package is
downloaded twice, whether by roots side by side or by later runs; apt
checks each against the archive's sums before use. Needs root.

The few lines that run inside the namespaces unshare makes stay POSIX sh,
given to unshare as its command: they run between the namespace's birth
and the root's own programs, and after pivot_root nothing of this machine's
(its Python among it) is left to run them.
"""
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

from machinery import ROOT
from machinery.handoffs import DEBIAN, apt_cache, debian_root_tarball, given_roots
from machinery.run import DEADLINE, Failure, fail, run

MIRROR = "http://deb.debian.org"
MAKE_DEADLINE = 1800
"""mmdebstrap's download and unpacking of a release."""

BOOT_DEADLINE = 600
"""A booted root's script, by default (HEARTBEAT_BOOT_DEADLINE)."""

USAGE = ("usage: scripts/debian-root base RELEASE TARBALL [PACKAGE...] | unpack TARBALL FOLDER | "
         "run TARBALL EXCHANGE SCRIPT [ARG...] | with TARBALL COMMAND [ARG...] | boot TARBALL EXCHANGE SCRIPT [ARG...]")

# The namespace's first steps: the root becomes its whole file system
# (pivot_root, not chroot, in run mode: container engines run inside it, and
# runc's own pivot_root fails under a chroot). What this machine mounts
# under /dev and /sys comes along; /run is the root's own.
NAMESPACE = '''
root=$1
shift
mount --make-rprivate /
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount --rbind /sys "$root/sys"
mount -t tmpfs tmpfs "$root/run"
exec "$@"
'''

# The script in the root: the machine's own file system goes, only the root
# is left. Its umount is the machine's (a root may have none), the
# libraries it loads the root's own.
PIVOT = '''
exchange=$1 root=$2 script=$3
shift 3
mount --bind "$exchange" "$root/exchange"
mount --rbind "$root" "$root"
cd "$root"
mkdir -p .machine
pivot_root . .machine
cd /
/.machine/usr/bin/umount --lazy /.machine
rmdir /.machine
exec /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb \\
    DEBIAN_FRONTEND=noninteractive PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \\
    sh -eu "/in-root/$script" "$@"
'''

# systemd and its bus from the cache, in the root as a chroot; then the
# root's mounts go, as systemd-nspawn makes its own, and the deadline bounds
# the whole boot: timeout's SIGTERM has nspawn power the container off, its
# SIGKILL ends nspawn, and with it, this namespace's PID 1, everything in
# it. timeout stays in the caller's process group (--foreground), so that a
# SIGTERM to that group reaches it and nspawn as well. The root's cgroups are
# v2 (unified), as Debian 12 and 13 boot, whatever this machine's. nspawn
# reads this namespace's processes in /proc, and keeps its own state in
# /run/systemd/nspawn: both this namespace's. A script that asks for it
# (/exchange/.boot-again) has the same root, its files kept, booted once
# more, and that run's status is the one that counts.
BOOT = '''
root=$1 deadline=$2 exchange=$3
chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \\
    apt-get install -y -q --no-install-recommends systemd systemd-sysv dbus sudo >"$exchange/.apt.log" 2>&1 ||
    { cat "$exchange/.apt.log"; exit 1; }
umount -R "$root/run" "$root/sys" "$root/dev" "$root/proc"
mount -t proc proc /proc
mkdir -p /run/systemd/nspawn
mount -t tmpfs tmpfs /run/systemd/nspawn
boot() {
    timeout --foreground --kill-after=10 "$deadline" env SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1 systemd-nspawn \\
        --quiet --register=no --keep-unit --private-network --bind="$exchange:/exchange" --console=pipe \\
        -D "$root" -b >>"$exchange/.boot.log" 2>&1
}
boot || exit
[ -f "$exchange/.boot-again" ] || exit 0
rm -f "$exchange/.boot-again" "$exchange/.booted.status"
boot
'''

UNIT = '''[Unit]
Description=The script scripts/debian-root booted this root for
After=multi-user.target
SuccessAction=poweroff-force
FailureAction=poweroff-force

[Service]
Type=oneshot
Environment=LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive HOME=/root
ExecStart=/in-root/.booted
'''


def debian_root(release):
    """The clean root of a Debian release, as a tarball: the one made
    earlier in the run (given_roots), or scripts/package-debian's, made
    there by make_base if neither is, so that a check of dist/ runs without
    the packaging before it."""
    roots = given_roots()
    if roots and (roots / f"{release}.tar").is_file():
        return roots / f"{release}.tar"
    tarball = debian_root_tarball(release)
    if not tarball.is_file():
        print(f"=== No clean root of {release}: making {tarball} (scripts/debian-root base)", file=sys.stderr,
              flush=True)
        DEBIAN.mkdir(parents=True, exist_ok=True)
        make_base(release, tarball, stdout=sys.stderr)
    return tarball


def need_root():
    """Roots are made, mounted and entered as root alone."""
    if os.geteuid() != 0:
        fail("scripts/debian-root: makes and enters Debian roots, which needs root")


def cache():
    """The one folder of apt's downloads, made if need be."""
    folder = apt_cache().resolve()
    folder.mkdir(parents=True, exist_ok=True)
    return folder


def keep_debs(source, to):
    """New .debs in source go to to, hard-linked where both are on one file
    system, each file whole or not at all (roots side by side share to)."""
    for deb in Path(source).glob("*.deb"):
        kept = Path(to) / deb.name
        if not deb.is_file() or kept.exists():
            continue
        try:
            os.link(deb, kept)
        except FileExistsError:
            pass
        except OSError:
            partial = kept.with_name(f".{deb.name}.{os.getpid()}")
            shutil.copyfile(deb, partial)
            os.replace(partial, kept)


def unpack(tarball, folder):
    """tarball unpacked into folder, with this machine's resolver."""
    Path(folder).mkdir(parents=True, exist_ok=True)
    run(["tar", "-xf", tarball, "-C", folder], within=DEADLINE)
    shutil.copyfile("/etc/resolv.conf", Path(folder) / "etc/resolv.conf")


def make_base(release, tarball, packages=(), stdout=None, stderr=None):
    """tarball: release (bookworm, trixie) as mmdebstrap's buildd variant
    has it, with passwd (the builds' account is made with useradd), the
    packages named and apt's package lists, and nothing else. It is the
    release as it stands, without the updates and security suites: their
    packages reach some architectures hours after others, and a C library
    of one version here and another for the target cannot be installed side
    by side for a cross build."""
    need_root()
    if shutil.which("mmdebstrap") is None:
        fail("scripts/debian-root: no mmdebstrap: scripts/install-test-tools installs it")
    folder = cache()
    # Debian 12's mmdebstrap puts the required packages in its buildd
    # variant, passwd among them; Debian 13's leaves them out. essential/unlink
    # kept: the essential packages' .debs reach the cache too. The hooks' $1
    # is mmdebstrap's, the root's path.
    run(["mmdebstrap", "--variant=buildd", "--format=tar", "--skip=essential/unlink", "--skip=cleanup/apt/lists",
         '--setup-hook=mkdir -p "$1"/var/cache/apt/archives',
         f"--setup-hook=sync-in {folder} /var/cache/apt/archives",
         f"--customize-hook=sync-out /var/cache/apt/archives {folder}",
         f"--include={','.join(['passwd', *packages])}",
         release, f"{tarball}.new", f"deb {MIRROR}/debian {release} main"],
        within=MAKE_DEADLINE, stdout=stdout, stderr=stderr)
    os.replace(f"{tarball}.new", tarball)


def copy_scripts(script, root):
    """The script's folder, in the root as /in-root."""
    if not Path(script).is_file():
        fail(f"scripts/debian-root: no script file {script}")
    shutil.copytree(Path(script).parent, root / "in-root", symlinks=True)


def boot_files(root, exchange, script, arguments):
    """The unit that runs the script (its arguments quoted for sh, in a file
    the unit runs: a unit's command line quotes otherwise) once the system
    is up, then powers it off."""
    for name in (".booted.log", ".booted.status"):
        (exchange / name).unlink(missing_ok=True)
    booted = root / "in-root" / ".booted"
    booted.write_text(f"#!/bin/sh\ncd /\nsh -eu {shlex.join([f'/in-root/{Path(script).name}', *arguments])}"
                      " >>/exchange/.booted.log 2>&1\necho $? >/exchange/.booted.status\n")
    booted.chmod(0o755)
    units = root / "etc/systemd/system"
    (units / "multi-user.target.wants").mkdir(parents=True, exist_ok=True)
    (units / "debian-root-script.service").write_text(UNIT)
    (units / "multi-user.target.wants/debian-root-script.service").symlink_to("../debian-root-script.service")


def fresh(tarball, mode, inside, *, exchange=None, script=None, arguments=(), within=DEADLINE, stdout=None,
          stderr=None):
    """A fresh root unpacked from tarball, in mount and PID namespaces of its
    own so that nothing it starts or mounts outlives it, and deleted
    afterwards; inside(root) is the command run there. Returns its status."""
    need_root()
    folder = cache()
    (ROOT / "build/roots").mkdir(parents=True, exist_ok=True)
    root = Path(tempfile.mkdtemp(prefix="root.", dir=ROOT / "build/roots"))
    try:
        unpack(tarball, root)
        # The root is thrown away afterwards: dpkg need not wait for every
        # file to reach the disk.
        (root / "etc/dpkg/dpkg.cfg.d/throwaway-root").write_text("force-unsafe-io\n")
        (root / "exchange").mkdir(exist_ok=True)
        keep_debs(folder, root / "var/cache/apt/archives")
        if script is not None:
            copy_scripts(script, root)
        if mode == "boot":
            boot_files(root, exchange, script, arguments)
        status = run(["unshare", "--mount", "--pid", "--fork", "--kill-child", "/bin/sh", "-euc", NAMESPACE, "sh",
                      root, *inside(root)], within=within, check=False, stdout=stdout, stderr=stderr).returncode
        keep_debs(root / "var/cache/apt/archives", folder)
        return status
    finally:
        # The mounts live in the namespace alone and are gone by now;
        # --one-file-system is a second guard.
        run(["rm", "-rf", "--one-file-system", root], check=False)


def run_script(tarball, exchange, script, *arguments, within=DEADLINE, check=True, stdout=None, stderr=None):
    """The shell script file script (with its arguments) run as root in a
    fresh root of tarball, the folder exchange bound at /exchange, the
    files beside script beside it there too (in /in-root). Returns its
    status; with check, one other than 0 is a Failure."""
    exchange = Path(exchange).resolve()
    status = fresh(tarball, "run", lambda root: ["/bin/sh", "-c", PIVOT, "sh", exchange, root, Path(script).name,
                                                 *arguments],
                   script=script, within=within, stdout=stdout, stderr=stderr)
    if check and status != 0:
        fail(f"{Path(script).name} failed in a root of {Path(tarball).name} with status {status}")
    return status


def boot(tarball, exchange, script, *arguments, stdout=None):
    """The script run in a fresh root booted with systemd as its PID 1 (no
    network), then the root powered off; the script's output printed once
    the root is down. Its status is the script's, or 1 if it did not run
    to its end within HEARTBEAT_BOOT_DEADLINE seconds, when the last lines
    of the boot are printed too. exchange must be a folder of the caller's
    own: the run's files are kept there."""
    exchange = Path(exchange).resolve()
    deadline = int(os.environ.get("HEARTBEAT_BOOT_DEADLINE") or BOOT_DEADLINE)
    status = fresh(tarball, "boot", lambda root: ["/bin/sh", "-euc", BOOT, "sh", root, deadline, exchange],
                   exchange=exchange, script=script, arguments=arguments, within=2 * deadline + 600, stdout=stdout,
                   stderr=subprocess.STDOUT)
    out = stdout or sys.stdout
    if (exchange / ".booted.log").is_file():
        print((exchange / ".booted.log").read_text(errors="replace"), end="", file=out, flush=True)
    try:
        return int((exchange / ".booted.status").read_text())
    except (OSError, ValueError):
        boot_log = (exchange / ".boot.log").read_text(errors="replace") if (exchange / ".boot.log").is_file() else ""
        print(f"scripts/debian-root: the booted root did not run {Path(script).name} to its end "
              f"(systemd-nspawn's status: {status}); the boot's last lines:\n"
              + "\n".join(boot_log.splitlines()[-30:]), file=out, flush=True)
        return 1


def main(argv):
    """scripts/debian-root's command line; its status is the script's."""
    mode, words = (argv[0], argv[1:]) if argv else ("", [])
    if mode == "unpack" and len(words) == 2:
        need_root()
        unpack(*words)
    elif mode == "base" and len(words) >= 2:
        make_base(words[0], words[1], words[2:])
    elif mode == "run" and len(words) >= 3:
        return run_script(*words, within=24 * 3600, check=False)
    elif mode == "boot" and len(words) >= 3:
        return boot(*words)
    elif mode == "with" and len(words) >= 2:
        return fresh(words[0], "with", lambda root: [*words[1:], root], within=24 * 3600)
    else:
        print(USAGE, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except Failure as failure:
        sys.exit(f"scripts/debian-root: {failure}")
