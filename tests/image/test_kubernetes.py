"""The Kubernetes example as the packages ship it (made from the version and
packaging/kubernetes/heartbeat.yaml.in), run by Podman with podman kube play
as the README says, with the image loaded and then from the check's
registry, as a cluster runs it: the log starts with the first lines; the
manifest's user, read-only root, capabilities, no-new-privileges and CPU and
memory limits are applied (read from podman inspect and from /proc);
stopping the pod gives SIGTERM's status within 2 s; and podman kube down
leaves no container, pod, mount, cgroup or process behind. Then kubectl's
line, held to its form (no cluster here)."""
import os
import time
from pathlib import Path

import pytest

from containers import (FIRST_LINES, REFERENCE, cgroup_limits, ended_after, fact, first_lines, gone, readme_line,
                        readme_words, run_options, running_checks, status_of, user)
from machinery.engines import end_podman, inspect, mounts_under, note_cgroups, podman_processes, said, ask
from machinery.handoffs import shipped_docs

pytestmark = pytest.mark.root


@pytest.fixture(scope="module")
def examples(work):
    """The examples, from this machine's tarball in dist/."""
    return shipped_docs(work / "shipped")


def pod_cgroups(pod_cgroup):
    """The pod's cgroup folders, in every hierarchy, innermost first."""
    if not pod_cgroup.startswith("/libpod_parent/") or pod_cgroup == "/libpod_parent/":
        return []
    found = [folder for folder, _, _ in os.walk("/sys/fs/cgroup") if pod_cgroup in folder]
    return sorted(found, key=lambda folder: -folder.count("/"))


def left_of(podman):
    """Processes and mounts of the check's Podman."""
    return [f"process {pid}" for pid in podman_processes(podman.folder)] + mounts_under(podman.folder)


def kube_play(podman, manifest, cgroup_notes):
    """The README's lines for the example, run as printed in the manifest's
    folder (but for stop's -t 2, which makes the 2 s a check): kube play,
    logs -f for the first bytes, pod stop and kube down, on the pod and the
    container they name. The pod's processes (its containers' and their
    monitors'), its cgroup and its folders, noted while it runs: none may
    outlive podman kube down."""
    play, logs = readme_words("podman kube play "), readme_words("podman logs -f ")
    stop, down = readme_words("podman pod stop "), readme_words("podman kube down ")
    assert play and logs and stop and down, "README: the example's lines: not all four under Containers: " \
        "podman kube play, podman logs -f, podman pod stop, podman kube down"
    folder = Path(manifest).parent
    done = ask(podman, *play[1:], cwd=folder, check=False)
    assert done.returncode == 0, f"in {folder}: {' '.join(play)}: {(done.stdout + done.stderr)[-500:]}"
    pod = said(podman, "pod", "ps", "-q", "--no-trunc")
    pod_cgroup = said(podman, "pod", "inspect", "-f", "{{.CgroupPath}}", pod) if pod else ""
    note_cgroups(cgroup_notes, pod_cgroup)
    containers = [line.split()[0] for line in said(podman, "ps", "-a", "--filter", f"pod={pod}", "--format",
                                                   "{{.Names}} {{.IsInfra}}").splitlines()
                  if line.endswith(" false")]
    assert pod and len(containers) == 1, f"podman kube play {manifest}: one pod, one container: pod '{pod}', " \
        f"containers {containers}"
    container = containers[0]
    got = f"{said(podman, 'pod', 'inspect', '-f', '{{.Name}}', pod)} {container}"
    assert got == f"{stop[-1]} {logs[-1]}", \
        f"the pod and its container are those the README's lines name: {stop[-1]}, {logs[-1]}: they are {got}"
    first, errors = first_lines(podman, logs[1:])
    assert first == FIRST_LINES, f"{' '.join(logs)}: exactly \"Starting\\nAnother million\\n\" first: " \
        f"{status_of(podman, container)}, its log: {first!r} {errors[-200:]}"
    assert status_of(podman, container) == "running 0", f"{container} runs: {status_of(podman, container)}"

    # What the manifest asks for, as podman applied it: its security
    # contexts, then one CPU and 16 MiB.
    got = inspect(podman, "{{.Config.User}} {{.HostConfig.ReadonlyRootfs}} {{json .EffectiveCaps}} "
                  "{{json .BoundingCaps}} {{json .HostConfig.SecurityOpt}}", container)
    assert got == f'{user()}:{user()} true null null ["no-new-privileges"]', \
        f"podman inspect {container}: user {user()}:{user()}, read-only, no capabilities, no-new-privileges: " \
        f"user, read-only, effective and bounding capabilities, security options: {got}"
    timeout = (fact("kube-stop-timeout") or ["none"])[0]
    got = inspect(podman, "{{.Config.StopTimeout}}", container)
    assert got == timeout, f"podman inspect {container}: StopTimeout {got} s, as the README says (Podman's " \
        f"default, not the manifest's grace period): the README says {timeout}"
    got = inspect(podman, "{{.HostConfig.CpuQuota}}/{{.HostConfig.CpuPeriod}} {{.HostConfig.Memory}}", container)
    assert got == "100000/100000 16777216", \
        f"podman inspect {container}: a CPU quota of 100000/100000 and 16 MiB of memory: CPU quota/period, " \
        f"memory: {got}"
    hardened = run_options(readme_line("podman run --rm --read-only "))
    program = running_checks(podman, container, container, hardened, hardened, user())
    got = cgroup_limits(program)
    assert got == "100000/100000 16777216", f"{container}: its cgroups, from /proc: a CPU quota of 100000/100000 " \
        f"and 16 MiB of memory: CPU quota/period, memory: {got}"
    infra = said(podman, "pod", "inspect", "-f", "{{.InfraContainerID}}", pod)
    ids = [*inspect(podman, "{{.State.ConmonPid}} {{.State.Pid}}", container).split(), program,
           *inspect(podman, "{{.State.ConmonPid}} {{.State.Pid}}", infra).split()]

    started = time.time()
    stop = [*stop[:3], "-t", "2", *stop[3:]]
    ask(podman, *stop[1:], check=False)
    took = ended_after(podman, container, started)
    got = status_of(podman, container)
    stopped = (fact("pod-stop-status") or ["none"])[0]
    assert got == f"exited {stopped}", f"{' '.join(stop)} ends it within 2 s of its SIGTERM, status {stopped} " \
        f"(the README's): {got}, {took} after the stop"

    done = ask(podman, *down[1:], cwd=folder, check=False)
    assert done.returncode == 0, f"in {folder}: {' '.join(down)}: {(done.stdout + done.stderr)[-500:]}"
    got = said(podman, "ps", "-aq") + said(podman, "pod", "ps", "-q")
    assert not got, f"podman kube down leaves no container and no pod: left: {got}"
    # A pid of the pod's that is in use again is another process. Of the
    # pod's cgroups, those that still hold a process or its limits: on
    # cgroup v1, podman leaves the pod's empty folder in the hierarchies
    # with no controller, name=systemd and the unified one, which the
    # check's end removes.
    limits = ("cpu.max", "cpu.cfs_quota_us", "memory.max", "memory.limit_in_bytes")
    left = left_of(podman) + [path for path in pod_cgroups(pod_cgroup)
                              if (Path(path) / "cgroup.procs").is_file() and (Path(path) / "cgroup.procs").stat().st_size
                              or any((Path(path) / name).exists() for name in limits)]
    alive = [pid for pid in ids if not gone(pid)]
    assert not alive and pod_cgroup and not left, \
        f"podman kube down leaves no process, mount or cgroup of the pod: the pod's processes ({ids}) still " \
        f"there: {alive}; its cgroup '{pod_cgroup}'; still there: {left}"


def test_loaded(loaded_podman, examples, cgroup_notes):
    kube_play(loaded_podman, examples / "heartbeat.yaml", cgroup_notes)


def test_from_registry(loaded_podman, examples, pushed, registry, work, cgroup_notes):
    """As a cluster runs it: the image pulled from the registry. Whatever the
    first pod left, should it have failed, goes first: the pod has the same
    name."""
    from machinery.engines import trust_registry
    podman = loaded_podman
    trust_registry(podman.folder, registry)
    end_podman(podman)
    name = pushed["pushed"]
    text = (examples / "heartbeat.yaml").read_text()
    copy = work / "kubernetes" / "heartbeat.yaml"
    copy.parent.mkdir(parents=True, exist_ok=True)
    copy.write_text(text.replace(f"image: {REFERENCE}\n", f"image: {name}\n"))
    held = ask(podman, "image", "exists", name, check=False).returncode == 0
    assert f"image: {name}\n" in copy.read_text() and not held, \
        f"{examples / 'heartbeat.yaml'}, its image: {name}, in a copy; podman does not hold that image"
    kube_play(podman, copy, cgroup_notes)
    assert ask(podman, "image", "exists", name, check=False).returncode == 0, \
        f"podman kube play pulled {name} from the registry"


def test_nothing_left(loaded_podman):
    """Whatever failed above, podman's containers and pods are removed, and
    nothing of theirs may be left running or mounted."""
    end_podman(loaded_podman)
    left = left_of(loaded_podman)
    assert not left, f"podman's containers and pods removed: none of their processes or mounts is left: {left}"


def test_kubectl_line(examples):
    """kubectl needs a cluster, which the check has not: the README's line is
    held to the form kubectl documents, kubectl apply -f FILE, FILE the
    example's name as the packages ship it."""
    line = readme_line("kubectl ")
    words = (line or "").split()
    assert words[:3] == ["kubectl", "apply", "-f"] and len(words) == 4 and (examples / words[3]).is_file(), \
        f"README: \"{line}\" is kubectl apply -f FILE, FILE an example the packages ship (no cluster here to " \
        "run it): not that form, or no such file"
