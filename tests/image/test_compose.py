"""The compose file (packaging/compose/, as it ships), run by the README's
lines as printed: by Docker Compose on the engine that has loaded the image
(Debian 13's docker-compose gives `docker compose`: the last release's
engines alone make those checks), and by Swarm mode, a swarm of the check's
own in a network namespace of its own, whose stack takes the image from a
registry there, as a cluster of several machines would. Each copy is judged
from outside (copies_checks): tini as PID 1, user 65534, no capability, no
new privileges where the engine applies them, read-only, nothing writable
but what the engine gives every container, no network where the engine
applies network_mode, a cgroup quota of one CPU and 16 MiB, every CPU the
engine may use, no CPU reserved, no log, busy. The number of copies is the
README's, counted among the running containers, never read from the file.
Then the files made wrong (WRONG_COMPOSES) must be refused, each with its
message."""
import re
import time
from pathlib import Path

import pytest

from containers import (REFERENCE, await_lines, cgroup_limits, ended_after, fact, field, note_cgroup,
                        program_of, readme_line, readme_words, root_mount, run_options, running_checks,
                        settled, status_of, push, user)
from machinery.engines import ask, end_dockerd, inspect, said, start_dockerd
from machinery.handoffs import shipped_docs
from machinery.registry import start_registry
from machinery.run import end, fail, run, wait_until

pytestmark = [pytest.mark.engine, pytest.mark.root]

NUMBERS = {"one": 1, "two": 2, "three": 3, "four": 4, "five": 5}

# The compose file made wrong, each way a row: its name, what it is, and
# the words of the failure that must refuse it. Its network is the
# machine's own (host): the check's engines make no network device on the
# machine.
WRONG_COMPOSES = [
    ("root", "whose copies run as root", "run as user and group"),
    ("one-cpu", "whose copies share CPU 0", "no cpuset, and it may use every CPU the engine may"),
    ("one-copy", "of one copy where the README says two", "copies, as the README says"),
    ("network", "whose copies join a network", "no network: its namespace holds lo alone"),
    ("tmpfs", "that gives each copy a writable tmpfs", "nothing writable in its mounts"),
    ("reserved", "that reserves a whole CPU for each copy", "reserves no CPU or memory"),
]


def wrong_compose(text, row, image):
    """The compose file's text made wrong as the row says, its image the one
    given."""
    changes = {"root": (r"(?m)^( *user:) .*$", r'\1 "0:0"'),
               "one-cpu": (r"(?m)^( *)read_only: true$", r'\g<0>\n\1cpuset: "0"'),
               "one-copy": (r"(?m)^( *replicas:) .*$", r"\1 1"),
               "network": (r"(?m)^( *network_mode:) none$", r"\1 host"),
               "tmpfs": (r"(?m)^( *)read_only: true$", r"\g<0>\n\1tmpfs: [/tmp]"),
               "reserved": (r"(?m)^( *)resources:$", r'\g<0>\n\1  reservations:\n\1    cpus: "1"')}
    pattern, replacement = changes[row]
    wrong = with_image(re.sub(pattern, replacement, text), image)
    assert wrong != with_image(text, image), f"wrong_compose: {row} changed nothing"
    return wrong


def with_image(text, image):
    return re.sub(r"(?m)^( *image:) .*$", rf"\1 {image}", text)


@pytest.fixture(scope="module")
def shipped(work):
    """The compose file as it ships, beside the README in this machine's
    tarball in dist/, made from the version; and the copies the README says
    its lines run, Compose's and Swarm's."""
    compose_file = shipped_docs(work / "shipped") / "compose.yaml"
    assert compose_file.is_file(), "the compose file, from this machine's tarball in dist/ (shipped_docs)"
    copies, replicas = fact("compose-copies"), fact("swarm-replicas")
    assert copies and replicas and copies[0] in NUMBERS and replicas[0] in NUMBERS, \
        f"README: docker compose up -d runs N copies, the stack N replicas: {copies}; {replicas}"
    return compose_file, NUMBERS[copies[0]], NUMBERS[replicas[0]]


def writable_mounts(pid):
    try:
        lines = Path(f"/proc/{pid}/mountinfo").read_text().splitlines()
    except OSError:
        return set()
    return {line.split()[4] for line in lines if re.match(r"rw(,|$)", line.split()[5])}


def engine_writable(engine, image, notes):
    """What a container of the engine's may write to, as the README's
    hardened `docker run --rm --read-only ...` line runs a copy on it: the
    mounts every container is given, which a copy of the compose file may
    have too, and no others."""
    options = run_options(readme_line("docker run --rm --read-only "))
    container = "heartbeat-reference"
    ask(engine, "run", "-d", "--name", container, *options.split(), image)
    try:
        note_cgroup(engine, container, notes)
        ok = await_lines(engine, container, options)
        mounts = writable_mounts(program_of(engine, container))
        assert ok, f"docker run -d {options} {image} (the README's hardened line), writable in its copy: " \
            f"{status_of(engine, container)}"
    finally:
        ask(engine, "rm", "-f", container, check=False)
    return mounts


def cpu_list(text):
    """The CPUs of a list such as 0-3,8."""
    cpus = set()
    for part in filter(None, (text or "").split(",")):
        low, _, high = part.partition("-")
        cpus.update(range(int(low), int(high or low) + 1))
    return cpus


def service_of(engine, container):
    service = inspect(engine, '{{index .Config.Labels "com.docker.swarm.service.id"}}', container)
    return service if service and service != "<no value>" else None


def grace_of(engine, container):
    """A copy's grace period, in seconds: its container's, or, in Swarm mode,
    its service's, which the engine gives each stop of its tasks."""
    service = service_of(engine, container)
    if service:
        nanoseconds = said(engine, "service", "inspect", "-f", "{{json .Spec.TaskTemplate.ContainerSpec.StopGracePeriod}}",
                           service)
        return f"{int(nanoseconds) / 1e9:g}" if nanoseconds.isdigit() else nanoseconds
    return inspect(engine, "{{.Config.StopTimeout}}", container)


def copies_checks(engine, what, ignored, containers, writable, notes):
    """Each running copy, judged from outside; ignored is what the engine
    said it ignores (Swarm mode: security_opt, network_mode). The file pins
    no CPU: the engine gives a copy no cpuset, and it may use every CPU the
    engine may, or more (a run pinned to some CPUs hands them on to the
    engine, and a cgroup v1 cpuset may widen them again), so the kernel may
    spread the copies; a file that pins them all to one CPU fails here."""
    privileges = "0" if "security_opt" in ignored else "1"
    cpus = field(engine.process.pid, "Cpus_allowed_list")
    for container in containers:
        name = f"{what}, {inspect(engine, '{{.Name}}', container).lstrip('/')}"
        note_cgroup(engine, container, notes)
        assert await_lines(engine, container, "--log-driver none"), \
            f"{name}: it starts and counts: {status_of(engine, container)}"
        program = running_checks(engine, name, container, "--log-driver none", None, user())
        got = (field(program, "CapBnd"), field(program, "CapEff"), field(program, "NoNewPrivs"),
               inspect(engine, "{{.HostConfig.ReadonlyRootfs}}", container), (root_mount(program) or "")[:2])
        ignores = "" if privileges == "1" else " (the engine ignores security_opt, as it said)"
        assert got == ("0000000000000000", "0000000000000000", privileges, "true", "ro"), \
            f"{name}: no capabilities, no_new_privs {privileges}{ignores}, read-only: bounding, effective, " \
            f"no_new_privs, read-only, / mounted: {got}"
        more = sorted(writable_mounts(program) - writable)
        assert not more and writable_mounts(program), \
            f"{name}: nothing writable in its mounts (/proc/PID/mountinfo) but what the engine gives every " \
            f"container: writable too: {more or 'nothing'}; every container's: {sorted(writable)}"
        try:
            devices = sorted(line.split(":")[0].strip() for line in
                             Path(f"/proc/{program}/net/dev").read_text().splitlines()[2:])
        except OSError:
            devices = []
        if "network_mode" in ignored:
            assert fact("swarm-network") and devices, f"{name}: on the stack's network ({devices}): the engine " \
                f"ignores network_mode, as it said and the README says: the README does not say so, or it has " \
                f"no network device: {devices}"
        else:
            assert devices == ["lo"], f"{name}: no network: its namespace holds lo alone: its network devices: " \
                f"{devices}"
        service = service_of(engine, container)
        if service:
            got = said(engine, "service", "inspect", "-f", "{{json .Spec.TaskTemplate.Resources.Reservations}}",
                       service)
            assert got in ("{}", "null"), f"{name}: its service reserves no CPU or memory (as Swarm applied its " \
                f"settings): it reserves {got}"
        got = f"{cgroup_limits(program)} {grace_of(engine, container)}"
        assert got == "100000/100000 16777216 2", f"{name}: its cgroups, from /proc: a CPU quota of " \
            f"100000/100000 and 16 MiB of memory; a 2 s grace: CPU quota/period, memory, stop timeout: {got}"
        cpuset = inspect(engine, "{{.HostConfig.CpusetCpus}}", container)
        allowed = field(program, "Cpus_allowed_list")
        assert cpus and not cpuset and cpu_list(cpus) <= cpu_list(allowed), \
            f"{name}: no cpuset, and it may use every CPU the engine may ({cpus}), none pinned: its cpuset " \
            f"'{cpuset}'; it may use CPUs {allowed}"


# --- Docker Compose ------------------------------------------------------------

@pytest.fixture(scope="module")
def compose(loaded_docker, shipped, cgroup_notes):
    """Docker Compose on the engine that has loaded the image; the README's
    Compose lines."""
    engine = loaded_docker
    done = ask(engine, "compose", "version", check=False)
    assert done.returncode == 0, f"docker compose: Docker's Compose plugin is there: {done.stderr[-200:]}"
    lines = {verb: readme_words(f"docker compose {verb}") for verb in ("up ", "ps", "stop", "down")}
    assert all(lines.values()), "README: the Compose lines: not all four under Containers: docker compose up, " \
        "ps, stop and down"
    return {"engine": engine, "lines": lines, "writable": engine_writable(engine, REFERENCE, cgroup_notes)}


def compose_running_checks(compose, folder, copies, notes, counted=False):
    """The copies running in a compose file's folder: as many as the README
    says, the README's ps line showing them running; each judged by
    copies_checks unless counted alone."""
    engine, ps = compose["engine"], compose["lines"]["ps"]
    containers = said(engine, "compose", "ps", "-q", cwd=folder).split()
    listed = said(engine, *ps[1:], "--format", "{{.State}}", cwd=folder).splitlines().count("running")
    assert len(containers) == copies and listed == copies, \
        f"in {folder}: {copies} copies, as the README says, which {' '.join(ps)} shows running: " \
        f"{len(containers)} containers; {' '.join(ps)} shows {listed} running"
    if not counted:
        copies_checks(engine, "docker compose", "", containers, compose["writable"], notes)


def compose_scaled_checks(compose, folder, service, copies, notes):
    """The README's scale line, after up -d, in folder."""
    up = compose["lines"]["up "]
    done = ask(compose["engine"], *up[1:], "--scale", f"{service}={copies}", cwd=folder, check=False)
    assert done.returncode == 0, f"in {folder}: {' '.join(up)} --scale {service}={copies} (the README's): " \
        f"{done.stderr[-300:]}"
    compose_running_checks(compose, folder, copies, notes, counted=True)


@pytest.mark.image_later_only
def test_compose(compose, shipped, cgroup_notes):
    """The README's lines in the compose file's folder, and its scale line;
    then its stop, as printed, with the file's grace of 2 s: a copy still
    running then would be killed, with status 137."""
    engine, lines = compose["engine"], compose["lines"]
    compose_file, copies, _ = shipped
    folder = compose_file.parent
    done = ask(engine, *lines["up "][1:], cwd=folder, check=False)
    assert done.returncode == 0, f"in {folder}: {' '.join(lines['up '])}: {done.stderr[-500:]}"
    compose_running_checks(compose, folder, copies, cgroup_notes)
    service, scaled, said_copies = fact("compose-scale") or ["?", "0", "none"]
    # The same line naming a service the file does not have (a letter more)
    # must fail.
    with pytest.raises(AssertionError, match=re.escape(f"--scale {service}s=")) as refused:
        compose_scaled_checks(compose, folder, f"{service}s", int(scaled), cgroup_notes)
    print(f"refused, a README whose scale line names a service the file does not have: {refused.value}")
    compose_scaled_checks(compose, folder, service, NUMBERS.get(said_copies, 0), cgroup_notes)
    containers = said(engine, "compose", "ps", "-q", cwd=folder).split()
    started = time.time()
    stopped = ask(engine, *lines["stop"][1:], cwd=folder, check=False)
    for container in containers:
        took = ended_after(engine, container, started)
        got = status_of(engine, container)
        assert got == "exited 143", f"{' '.join(lines['stop'])}: {inspect(engine, '{{.Name}}', container)} ends " \
            f"within its 2 s grace, status 143: {got}, {took} after the stop; {stopped.stderr[-200:]}"
    down = ask(engine, *lines["down"][1:], cwd=folder, check=False)
    left = said(engine, "ps", "-aq")
    assert not left, f"{' '.join(lines['down'])}: no container is left: left: {left}; {down.stderr[-200:]}"


@pytest.mark.image_later_only
@pytest.mark.parametrize("row, what, words", [row for row in WRONG_COMPOSES if row[0] != "reserved"],
                         ids=[row[0] for row in WRONG_COMPOSES if row[0] != "reserved"])
def test_wrong_compose(compose, shipped, work, cgroup_notes, row, what, words):
    """A compose file made wrong (reservations are Swarm's alone), run by
    `docker compose up -d`: refused, saying so."""
    compose_file, copies, _ = shipped
    folder = work / f"compose-{row}"
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "compose.yaml").write_text(wrong_compose(compose_file.read_text(), row, REFERENCE))
    ask(compose["engine"], "compose", "up", "-d", cwd=folder, check=False)
    try:
        with pytest.raises(AssertionError, match=re.escape(words)) as refused:
            compose_running_checks(compose, folder, copies, cgroup_notes)
        print(f"refused, a compose file {what}: {refused.value}")
    finally:
        ask(compose["engine"], "compose", "down", "-t", "0", cwd=folder, check=False)


# --- Swarm mode ---------------------------------------------------------------------

@pytest.fixture(scope="module")
def swarm(work, image, shipped, cgroup_notes):
    """The engine's Swarm mode, in a network namespace of the check's own:
    the swarm's own network (its bridge, its overlay's devices, its ports on
    127.0.0.1) is made there, never on the machine's, and goes with the
    check. Its registry is there too, where the engine reaches it, the image
    pushed to it by the README's line."""
    folder = work / "swarm"
    (folder / "stack").mkdir(parents=True, exist_ok=True)
    (folder / "net").touch()
    if run(["unshare", f"--net={folder / 'net'}", "ip", "link", "set", "lo", "up"], check=False,
           within=60).returncode != 0:
        fail("no network namespace for the swarm")
    net = ["nsenter", f"--net={folder / 'net'}"]
    registry, address = start_registry(folder / "registry", net)
    engine = None
    try:
        pushed = push(image, address, folder / "registry", net)
        assert pushed["pushed"] and pushed["status"] == 0, f"the swarm's registry takes the image: {pushed}"
        engine = start_dockerd(folder / "docker", "--storage-driver=vfs", net=net)
        done = ask(engine, "swarm", "init", "--advertise-addr", "127.0.0.1", "--listen-addr", "127.0.0.1:0",
                   check=False)
        assert done.returncode == 0, "docker swarm init --advertise-addr 127.0.0.1 --listen-addr 127.0.0.1:0: a " \
            f"swarm of one manager: {done.stderr[-300:]}"
        lines = {"deploy": readme_words("docker stack deploy "), "ps": readme_words("docker service ps "),
                 "scale": readme_words("docker service scale "), "rm": readme_words("docker stack rm ")}
        assert all(lines.values()), "README: the Swarm lines: not all four under Containers: docker stack " \
            "deploy, docker service ps, docker service scale, docker stack rm"
        yield {"engine": engine, "pushed": pushed["pushed"], "lines": lines, "folder": folder, "ignored": "",
               "copies": [], "writable": set()}
    finally:
        if engine:
            end_dockerd(engine)
        end(registry)
        run(["umount", folder / "net"], check=False, within=60)


def stack_copies(engine, stack):
    """The running copies of a stack."""
    return said(engine, "ps", "-q", "--filter", f"label=com.docker.stack.namespace={stack}", "--filter",
                "status=running").split()


def stack_events(engine, stack, event, since):
    """The engine's own record of the stack's containers' starts or deaths
    since a time: (time in ns, container, status)."""
    lines = said(engine, "events", "--since", f"{since:.9f}", "--until", f"{time.time():.9f}", "--filter",
                 f"label=com.docker.stack.namespace={stack}", "--filter", f"event={event}", "--format",
                 '{{.TimeNano}} {{.Actor.ID}} {{index .Actor.Attributes "exitCode"}}').splitlines()
    return [line.split() for line in lines if line.strip()]


def await_copies(engine, stack, copies):
    """Waits until the stack runs that many copies, for two minutes at most."""
    wait_until(lambda: len(stack_copies(engine, stack)) == copies, 120, f"{copies} running copies of the stack {stack}")


def stack_gone(engine, stack):
    return not said(engine, "ps", "-aq", "--filter", f"label=com.docker.stack.namespace={stack}")


def test_swarm_deploy(swarm, shipped, cgroup_notes):
    """The README's lines, in a folder with a copy of the compose file whose
    image is the registry's."""
    engine, lines, pushed = swarm["engine"], swarm["lines"], swarm["pushed"]
    compose_file, _, replicas = shipped
    stack = lines["deploy"][-1]
    copy = swarm["folder"] / "stack" / "compose.yaml"
    copy.write_text(compose_file.read_text().replace(f"image: {REFERENCE}\n", f"image: {pushed}\n"))
    held = said(engine, "image", "ls", "-q")
    assert f"image: {pushed}\n" in copy.read_text() and not held, \
        f"{compose_file}, its image: {pushed}, in a copy; the engine holds no image: images held: {held}"
    done = ask(engine, *lines["deploy"][1:], cwd=copy.parent, check=False)
    assert done.returncode == 0, f"in a folder with that copy: {' '.join(lines['deploy'])}: {done.stderr[-500:]}"
    ignored = re.search(r"(?m)^Ignoring unsupported options: (.*)$", done.stdout + done.stderr)
    swarm["ignored"] = ignored.group(1) if ignored else ""
    await_copies(engine, stack, replicas)
    ps = lines["ps"]

    def running():
        return said(engine, *ps[1:], "--format", "{{.CurrentState}}").count("Running")
    # The manager learns a task's state from its node a moment after the
    # container runs.
    wait_until(lambda: running() == replicas, 30, f"{' '.join(ps)} to show {replicas} running")
    copies = stack_copies(engine, stack)
    images = sorted({inspect(engine, "{{.Config.Image}}", copy) for copy in copies})
    assert len(copies) == replicas and running() == replicas and len(images) == 1 \
        and images[0].startswith(f"{pushed}@sha256:"), \
        f"{' '.join(lines['deploy'])}: {replicas} replicas, as the README says, of {pushed}, pulled from the " \
        f"registry; {' '.join(ps)} shows them running: {len(copies)} running; {' '.join(ps)} shows {running()} " \
        f"running; their image: {images}"
    swarm["copies"] = copies
    swarm["writable"] = engine_writable(engine, pushed, cgroup_notes)
    copies_checks(engine, "swarm", swarm["ignored"], copies, swarm["writable"], cgroup_notes)


def test_swarm_scale(swarm, shipped, cgroup_notes):
    """Scaled up, as printed (it waits until the copies run), the time taken
    by the engine's own clock: from the command to the last copy's start;
    the new copies judged as the first were."""
    engine, scale = swarm["engine"], swarm["lines"]["scale"]
    _, _, replicas = shipped
    stack = swarm["lines"]["deploy"][-1]
    scaled = int(scale[-1].rsplit("=", 1)[1])
    started = time.time()
    done = ask(engine, *scale[1:], check=False)
    await_copies(engine, stack, scaled)
    copies = stack_copies(engine, stack)
    events = stack_events(engine, stack, "start", started)
    took = f"{(max(int(e[0]) for e in events) / 1e9 - started) * 1000:.0f}" if events else "?"
    assert done.returncode == 0 and len(copies) == scaled and len(events) == scaled - replicas, \
        f"{' '.join(scale)}: {scaled} copies, the last started {took} ms after the command: status " \
        f"{done.returncode}, {len(copies)} running, started: {events}; {done.stderr[-200:]}"
    copies_checks(engine, "swarm, scaled", swarm["ignored"], [c for c in copies if c not in swarm["copies"]],
                  swarm["writable"], cgroup_notes)
    swarm["scaled"] = scaled


def test_swarm_rm(swarm):
    """Removed: every copy ends on its SIGTERM (143, as its engine recorded
    it), and none is left. What the removal leaves: the image a swarm pulled
    by its digest, under the registry's name with no tag, which the README's
    line (Uninstall), told the check's registry, removes as a user's shell
    runs it."""
    engine, rm, pushed = swarm["engine"], swarm["lines"]["rm"], swarm["pushed"]
    stack, scaled = swarm["lines"]["deploy"][-1], swarm.get("scaled", 0)
    started = time.time()
    done = ask(engine, *rm[1:], cwd=swarm["folder"] / "stack", check=False)
    settled(lambda: stack_gone(engine, stack), 120, f"the stack {stack}'s containers to go")
    events = stack_events(engine, stack, "die", started)
    took = f"{(max(int(e[0]) for e in events) / 1e9 - started) * 1000:.0f}" if events else "?"
    left = said(engine, "ps", "-aq") + said(engine, "service", "ls", "-q")
    assert done.returncode == 0 and len(events) == scaled and all(e[2:] == ["143"] for e in events) and not left, \
        f"{' '.join(rm)}: its {scaled} copies ended with status 143, the last {took} ms after the command; no " \
        f"container or service left: status {done.returncode}; their deaths: {events}; left: {left}"
    line = readme_line("docker rmi $(docker images -q REGISTRY/")
    assert line, "README: no docker rmi $(docker images -q REGISTRY/...) line (the image a swarm pulled) under " \
        "Stop and uninstall"
    line = line.replace("REGISTRY", pushed.split("/")[0])
    before = " ".join(sorted(set(said(engine, "image", "ls", "--format", "{{.Repository}}").split())))
    removed = run(["bash", "-c", line], check=False, capture=True, within=60,
                  env={**engine.env, "PATH": "/usr/bin:/usr/sbin:/bin"})
    after = said(engine, "image", "ls", "-q")
    assert before == pushed.rsplit(":", 1)[0] and not after, \
        f"{line}: the stack's removal left {pushed.rsplit(':', 1)[0]} alone, and this removes it: left before: " \
        f"'{before}'; after: {after}; {removed.stderr[-200:]}"


@pytest.mark.parametrize("row, what, words", [WRONG_COMPOSES[0], WRONG_COMPOSES[-1]],
                         ids=[WRONG_COMPOSES[0][0], WRONG_COMPOSES[-1][0]])
def test_wrong_stack(swarm, shipped, cgroup_notes, row, what, words):
    """A stack made wrong: refused, saying so."""
    engine = swarm["engine"]
    compose_file, _, replicas = shipped
    folder = swarm["folder"] / row
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "compose.yaml").write_text(wrong_compose(compose_file.read_text(), row, swarm["pushed"]))
    ask(engine, "stack", "deploy", "-c", "compose.yaml", row, cwd=folder, check=False)
    try:
        await_copies(engine, row, replicas)
        with pytest.raises(AssertionError, match=re.escape(words)) as refused:
            copies_checks(engine, "swarm", swarm["ignored"], stack_copies(engine, row), swarm["writable"],
                          cgroup_notes)
        print(f"refused, a stack {what}: {refused.value}")
    finally:
        ask(engine, "stack", "rm", row, check=False)
        settled(lambda: stack_gone(engine, row), 120, f"the stack {row}'s containers to go")
