"""The container engines the image's checks run it with, each of the
check's own: Debian's dockerd and Podman, their sockets, storage and
configuration in the check's folders, never the machine's, and ended by
their pids. An engine gives each container and pod cgroups of the
machine's, which only its own tidying removes, so the check notes each
as it is made and removes those left (remove_cgroups).

pytest cannot put itself in namespaces, nor end what an engine started in
process groups of its own (containerd, its shims, conmon, the containers):
main() runs the checks (tests/image) in PID and mount namespaces of their
own, tied to it by a parent-death signal, so that however they end, even
killed, the kernel ends what is left and drops its mounts; then, outside
them, it removes the cgroups the engines left and the check's folder.

    scripts/check-image [--engines] [PYTEST OPTION...]
"""
import os
import re
import signal
import subprocess
import sys
import tempfile
from collections import namedtuple
from pathlib import Path

from machinery import ROOT
from machinery.run import end, fail, run, start, wait_until

ENGINE_DEADLINE = 300
"""Seconds any engine command may take: one that waits for the engine to
converge (`service scale`, `stack deploy`) waits as long as a broken image
keeps it from it."""

# An engine: its name (docker, podman), the command line its commands start
# with, the environment they are given, its folder, and for Docker its
# daemon's process.
Engine = namedtuple("Engine", "name command env folder process")


def ask(engine, *words, within=ENGINE_DEADLINE, check=True, cwd=None, input=None):
    """An engine command's CompletedProcess, its output captured."""
    return run([*engine.command, *words], within=within, check=check, capture=True, cwd=cwd, env=engine.env,
               input=input)


def said(engine, *words, **options):
    """What an engine command printed: its output, or where it failed, its
    standard error after it, what a check shows then. (Compose warns on
    standard error of what it takes, which is no output.)"""
    done = ask(engine, *words, check=False, **options)
    return (done.stdout if done.returncode == 0 else done.stdout + done.stderr).strip()


def inspect(engine, template, name):
    return said(engine, "inspect", "-f", template, name)


def _version(program):
    found = re.search(r"version (\d+)\.", run([program, "--version"], capture=True, within=60).stdout)
    return int(found.group(1)) if found else 0


def dockerd_version():
    """The major version of Debian's dockerd: 25 and later keep images in
    containerd's store as the README's daemon.json turns it on."""
    return _version("/usr/sbin/dockerd")


def start_dockerd(folder, *options, net=()):
    """dockerd with its socket, data, state and log in folder, no bridge
    and no iptables, with the options given (its store), run through net
    (a network namespace's nsenter) or as it is, once it answers."""
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    env = {"DOCKER_HOST": f"unix://{folder}/docker.sock", "DOCKER_CONFIG": str(folder / "client")}
    with open(folder / "dockerd.log", "w") as log:
        process = start([*net, "/usr/sbin/dockerd", *options, "--iptables=false", "--ip6tables=false",
                         "--bridge=none", "--data-root", folder / "data", "--exec-root", folder / "exec",
                         "-H", env["DOCKER_HOST"], "--pidfile", folder / "docker.pid"], stdout=log, stderr=log)
    engine = Engine("docker", ["/usr/bin/docker"], env, folder, process)
    wait_until(lambda: ask(engine, "version", check=False, within=60).returncode == 0 or process.poll() is not None,
               60, f"the Docker engine (pid {process.pid}) to answer")
    if ask(engine, "version", check=False, within=60).returncode != 0:
        end_dockerd(engine)
        fail("the Docker engine did not start; its log ends:\n" + _tail(folder / "dockerd.log"))
    return engine


def end_dockerd(engine):
    """Its containers removed, the engine ended by its pid, and its own
    containerd, which ends with it unless it was killed, by the pid it left."""
    if engine.process.poll() is None:
        left = said(engine, "ps", "-aq").split()
        if left:
            ask(engine, "rm", "-f", *left, check=False, within=60)
        engine.process.send_signal(signal.SIGTERM)
        try:
            engine.process.wait(30)
        except subprocess.TimeoutExpired:
            pass
    end(engine.process)
    pid_file = engine.folder / "exec" / "containerd" / "containerd.pid"
    pid = pid_file.read_text().strip() if pid_file.is_file() else ""
    try:
        if pid and str(engine.folder) in Path(f"/proc/{pid}/cmdline").read_text():
            os.kill(int(pid), signal.SIGKILL)
    except (OSError, ValueError):
        pass


def start_podman(folder, registries=()):
    """Podman, rootful, its configuration the check's alone (containers.conf,
    storage.conf and registries.conf in folder: the machine's are not read),
    the registries given known to speak plain HTTP, as a node's runtime is
    told in its registries.conf."""
    folder = Path(folder)
    (folder / "tmp").mkdir(parents=True, exist_ok=True)
    # Root here may lack CAP_SYS_RESOURCE, so the containers get limits no
    # higher than root's own, rather than Podman's raised defaults, which it
    # could not set.
    (folder / "containers.conf").write_text(
        '[containers]\ndefault_ulimits = ["nofile=1024:1024", "nproc=4096:4096"]\nlog_driver = "k8s-file"\n'
        f'[engine]\nimage_copy_tmp_dir = "{folder}/tmp"\n')
    (folder / "storage.conf").write_text(
        f'[storage]\ndriver = "vfs"\ngraphroot = "{folder}/root"\nrunroot = "{folder}/runroot"\n')
    (folder / "registries.conf").write_text("unqualified-search-registries = []\n")
    for registry in registries:
        trust_registry(folder, registry)
    # Podman would take Docker's client folder for its credentials; Podman 5
    # (Debian 13) warns on every command of a machine with cgroup v1, on
    # standard error, which the checks read with the command's output.
    env = {"DOCKER_HOST": None, "DOCKER_CONFIG": None, "CONTAINERS_CONF": str(folder / "containers.conf"),
           "CONTAINERS_STORAGE_CONF": str(folder / "storage.conf"),
           "CONTAINERS_REGISTRIES_CONF": str(folder / "registries.conf"), "PODMAN_IGNORE_CGROUPSV1_WARNING": "1"}
    command = ["/usr/bin/podman", "--root", f"{folder}/root", "--runroot", f"{folder}/runroot", "--tmpdir",
               f"{folder}/tmp", "--cgroup-manager", "cgroupfs", "--runtime", "runc", "--events-backend", "file"]
    return Engine("podman", command, env, folder, None)


def trust_registry(folder, registry):
    """A registry on plain HTTP, known to the Podman of folder."""
    conf = Path(folder) / "registries.conf"
    if f'"{registry}"' not in conf.read_text():
        with open(conf, "a") as file:
            file.write(f'[[registry]]\nlocation = "{registry}"\ninsecure = true\n')


def podman_processes(folder):
    """Podman runs no daemon: what it leaves running are its conmon
    monitors, each started with the check's folders on its command line,
    and their containers."""
    found = []
    for cmdline in Path("/proc").glob("[0-9]*/cmdline"):
        try:
            if f"{folder}/" in cmdline.read_bytes().replace(b"\0", b" ").decode(errors="replace"):
                found.append(int(cmdline.parent.name))
        except OSError:
            pass
    return [pid for pid in found if pid != os.getpid()]


def end_podman(engine):
    """Its containers and pods removed, and whatever of theirs is left ended
    by pid."""
    ask(engine, "pod", "rm", "-a", "-f", "-t", "0", check=False, within=60)
    ask(engine, "rm", "-a", "-f", "-t", "0", check=False, within=60)
    for pid in podman_processes(engine.folder):
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass


def mounts_under(folder):
    """The mount points under a folder: what an engine left mounted in the
    check's."""
    with open("/proc/self/mountinfo") as mountinfo:
        return [line.split()[4] for line in mountinfo if line.split()[4].startswith(str(folder))]


def unmount_under(folder):
    """Whatever the engines left mounted in the folder (network namespaces,
    their own folders mounted on themselves), innermost first."""
    for mount in sorted(mounts_under(folder), reverse=True):
        run(["umount", "-l", mount], check=False, within=60)


def cgroups_of(pid):
    """A process's cgroups, cgroup v1's cpu controller's or v2's one."""
    try:
        lines = Path(f"/proc/{pid}/cgroup").read_text().splitlines()
    except OSError:
        return []
    return [line.split(":", 2)[2] for line in lines
            if line.split(":")[0] == "0" or re.search(r"(^|,)cpu(,|$)", line.split(":")[1])]


def note_cgroups(notes, *paths):
    """Notes the cgroups of a container or pod as the engine made them:
    should the check be killed before the engine removes them, the check
    outside its namespaces does."""
    with open(notes, "a") as file:
        file.writelines(f"{path}\n" for path in paths if path)


def cgroups_left(*notes):
    """The folders of the noted cgroups still there, innermost first."""
    found = []
    for note in notes:
        try:
            paths = set(Path(note).read_text().split())
        except OSError:
            continue
        for path in sorted(paths):
            top = re.match(r"^/(docker|libpod_parent)/[^/]+", path)
            if top:
                found += [Path(folder) for folder, _, _ in os.walk("/sys/fs/cgroup")
                          if top.group(0) in folder and folder.count("/") > 3]
    return sorted(set(found), key=lambda folder: -len(folder.parts))


def remove_cgroups(*notes):
    """Removes the noted cgroups the engines left, within 5 s: a cgroup goes
    once its last process has."""
    def removed():
        for folder in cgroups_left(*notes):
            try:
                folder.rmdir()
            except OSError:
                pass
        return not cgroups_left(*notes)
    try:
        wait_until(removed, 5, "the engines' cgroups to be removed")
    except Exception as failure:
        print(failure, file=sys.stderr)


def _tail(path, lines=30):
    try:
        return "\n".join(Path(path).read_text(errors="replace").splitlines()[-lines:])
    except OSError:
        return ""


def main(arguments):
    """scripts/check-image: the checks of tests/image in namespaces of their
    own, with a short work folder (the engines' sockets live in it); then,
    from outside, the cgroups the engines left, this run's and the last
    release's (its notes in its folder, within this one), and the folder."""
    if os.geteuid() != 0:
        sys.exit("run it as root: it starts container engines of its own")
    options = ["--image-engines" if word == "--engines" else word for word in arguments]
    given = [word.split("=", 1)[1] for word in options if word.startswith("--image-work=")]
    work = Path(given[0]) if given else Path(tempfile.mkdtemp(prefix="heartbeat-image.", dir="/tmp"))
    work.mkdir(parents=True, exist_ok=True)
    if not given:
        options.append(f"--image-work={work}")
    status = 1
    try:
        inside = start(["setpriv", "--pdeathsig", "KILL", "--", "unshare", "--mount", "--pid", "--fork",
                        "--kill-child", "--mount-proc", sys.executable, "-m", "pytest", "-p", "no:cacheprovider",
                        ROOT / "tests" / "image", *options], cwd=ROOT)
        try:
            status = inside.wait()
        finally:
            end(inside)
    finally:
        remove_cgroups(*work.rglob("engine-cgroups"))
        if not given:
            run(["rm", "-rf", "--one-file-system", work], check=False, within=600)
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
