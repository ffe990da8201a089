"""What the image's checks share: the README's lines and facts they run and
read, and what a running container shows from outside (tini as PID 1, its
user, its hardening, busy, its log). Each judgement is an assert whose
message says what was seen, so that a wrong input is refused with it."""
import json
import re
import shlex
import time
from pathlib import Path

from machinery import ROOT
from machinery import readme, targets
from machinery.program import FIRST_LINES as WRITTEN, PROGRESS
from machinery.engines import ask, cgroups_of, inspect, note_cgroups, said
from machinery.registry import index_platforms
from machinery.run import Failure, run, wait_until
from machinery.version import project_version
from machinery.watcher import watch_activity


NAME = "cpu-heartbeat"
VERSION = project_version()
REFERENCE = f"{NAME}:{VERSION}"
FIRST_LINES = WRITTEN["linux"]
THREE_LINES = FIRST_LINES.decode() + PROGRESS + "\n"


# --- the README -------------------------------------------------------------

CONTAINER_LINES = [line for name in ("README.md", "docs/containers.md")
                   for line in readme.lines((ROOT / name).read_text(encoding="utf-8"), "check-image")]
TAKEN = set()
"""The README's lines some check took: at the end, a line that no check took
fails (test_readme_lines.py)."""


def readme_line(words):
    """The first of the README's lines marked tested-by=check-image (it and
    docs/containers.md beside it) that starts with the words given, noted
    as taken; None where there is none."""
    line = next((line for line in CONTAINER_LINES if line.startswith(words)), None)
    if line is not None:
        TAKEN.add(line)
    return line


def readme_words(words):
    """The words of that line, its comment left out; none where there is none."""
    line = readme_line(words)
    return line.split("#")[0].split() if line else []


def fact(name):
    """A fact the README states (machinery/readme.py names them): its
    values, or None where it no longer states it."""
    found = readme.stated(ROOT, name)
    return list(found[0]) if found else None


def run_options(line):
    """The options of a README line `ENGINE run -d|--rm OPTIONS
    cpu-heartbeat:VERSION` (a comment left out); None for another line."""
    words = (line or "").split("#")[0].split()
    if len(words) > 4 and words[1] == "run" and words[2] in ("-d", "--rm") and words[-1] == REFERENCE:
        return " ".join(words[3:-1])
    return None


# --- the registry and Docker's store ------------------------------------------

def push(image, registry, folder, net=()):
    """The README's line for a cluster, `skopeo copy --all ...
    docker://REGISTRY/...`, as printed, REGISTRY the check's; the registry
    speaks plain HTTP, so it takes the flag the README gives for such a
    registry: what it did ({line, command, status, said, pushed})."""
    line = readme_line("skopeo copy --all oci-archive:")
    if line is None or "docker://REGISTRY/" not in line:
        return {"line": line, "pushed": None}
    words = line.replace("REGISTRY", registry).split()
    command = ["skopeo", "copy", "--dest-tls-verify=false", *words[2:]]
    done = run([*net, *command], check=False, capture=True, cwd=image.parent, within=600)
    return {"line": line, "command": " ".join(command), "status": done.returncode,
            "said": "\n".join((done.stdout + done.stderr).splitlines()[-3:]),
            "pushed": words[-1].removeprefix("docker://"), "net": net, "image": image}


def registry_index(pushed):
    """What the registry's index lists of the image pushed, and the archive's."""
    got = run([*pushed["net"], "skopeo", "inspect", "--raw", "--tls-verify=false", f"docker://{pushed['pushed']}"],
              check=False, capture=True, within=300)
    want = run(["skopeo", "inspect", "--raw", f"oci-archive:{pushed['image']}:{VERSION}"], capture=True, within=300)
    return (index_platforms(got.stdout) if got.returncode == 0 else [got.stderr.strip()]), \
        index_platforms(want.stdout)


def image_platforms():
    """Every platform of targets.tsv's images, sorted."""
    return sorted(row["oci"] for row in targets.rows() if row["oci"] != "-")


def docker_store(folder):
    """Docker 25 and later keep their images in containerd's store as the
    README's daemon.json turns it on, which docker load needs to read an OCI
    layout; its storage of the check's own is containerd's native
    snapshotter then, the graph driver's vfs otherwise (Docker 20.10 has no
    containerd store: the last release's run takes the line, and here it is
    held to the form Docker documents)."""
    from machinery.engines import dockerd_version
    folder.mkdir(parents=True, exist_ok=True)
    if dockerd_version() >= 25:
        line = readme_line('{"features": {"containerd-snapshotter": true}}')
        assert line, "README: no daemon.json line {\"features\": {\"containerd-snapshotter\": true}} under Containers"
        (folder / "daemon.json").write_text(line + "\n")
        return ["--config-file", str(folder / "daemon.json"), "--storage-driver=native"]
    line = readme_line('{"features": ')
    try:
        ok = json.loads(line or "") == {"features": {"containerd-snapshotter": True}}
    except ValueError:
        ok = False
    assert ok, f"README: \"{line}\" (daemon.json) turns on containerd-snapshotter, as Docker documents it: " \
        "no such JSON line under Containers"
    return ["--storage-driver=vfs"]


def load_docker(engine, image):
    """The README's `docker load -i` line, as printed, in dist/. With
    containerd's store the engine must take the archive's whole index under
    the image's name; with its graph driver's it must fail as the README
    says, looking for files of Docker's own format, and skopeo copies this
    machine's platform from the archive into it instead."""
    line = readme_line("docker load -i ")
    assert line, "README: no docker load -i line under Containers"
    loaded = ask(engine, *line.split()[1:], cwd=image.parent, check=False)
    got = (loaded.stdout + loaded.stderr).strip()
    if "--storage-driver=native" in engine.process.args:
        index = run(["tar", "-xOf", image, "index.json"], capture=True).stdout
        index = re.search(r'"digest":\s*"([^"]+)"', index).group(1)
        id_ = said(engine, "image", "inspect", "-f", "{{.Id}}", REFERENCE)
        assert loaded.returncode == 0 and got == f"Loaded image: {REFERENCE}" and id_ == index, \
            f"in dist/: {line}: {REFERENCE}, the archive's index {index}: status {loaded.returncode}: {got}; " \
            f"its id: {id_}"
        return
    assert loaded.returncode != 0 and re.search(r"/docker-import-[^/]*/blobs/json: no such file or directory", got), \
        f"in dist/: {line} fails, as the README says of an older Docker: status {loaded.returncode}: {got}"
    # The README's line for such a Docker (Install), as printed, in dist/,
    # told the check's engine's socket.
    line = readme_line("skopeo copy oci-archive:")
    assert line and " docker-daemon:" in line, "README: no skopeo copy to docker-daemon: line under Install"
    words = ["skopeo", "copy", "--quiet", "--dest-daemon-host", engine.env["DOCKER_HOST"], *line.split()[2:]]
    done = run(words, check=False, capture=True, cwd=image.parent, within=600)
    assert done.returncode == 0, f"in dist/: {' '.join(words)}: {done.stderr[-500:]}"


def load_podman(engine, image):
    """The README's `podman load -i` line, as printed, in dist/."""
    line = readme_line("podman load -i ")
    assert line, "README: no podman load -i line under Install"
    loaded = ask(engine, *line.split()[1:], cwd=image.parent, check=False)
    assert loaded.stdout.strip() == f"Loaded image: docker.io/library/{REFERENCE}", \
        f"in dist/: {line}: {REFERENCE}: {loaded.stdout.strip()}; {loaded.stderr[-300:]}"



def user():
    """The user the README gives under Containers: a sentence it no longer
    has gives none, and the cases fail with it."""
    return (fact("image-user") or ["none"])[0]


# --- the image, loaded --------------------------------------------------------

def image_checks(engine, name, platform):
    """The image under name: user, no ports, no volumes, and this machine's
    platform as targets.tsv has it; then its first bytes, from the README's
    run line for the engine (Install) as printed, name for its image. The
    program counts on when its reader goes, so the container, the engine's
    only one at this point, is removed afterwards."""
    expected = f"{user()}:{user()} null null {re.sub(r'/v[0-9].*', '', platform)}"
    got = said(engine, "image", "inspect", "-f", "{{.Config.User}} {{json .Config.ExposedPorts}} "
               "{{json .Config.Volumes}} {{.Os}}/{{.Architecture}}", name)
    assert got == expected, f"{engine.name} image inspect {name}: user {user()}:{user()} (the README's), no ports, " \
        f"no volumes, {platform} (targets.tsv's): user, ports, volumes, platform: {got}"
    line = readme_line(f"{engine.name} run --rm ")
    assert line, f"README: no {engine.name} run --rm line under Install"
    words = line.split()
    if words[-1] == REFERENCE:
        words[-1] = name
    try:
        got, errors = first_lines(engine, words[1:])
    finally:
        left = said(engine, "ps", "-aq").split()
        if left:
            ask(engine, "rm", "-f", *left, check=False)
    assert got == FIRST_LINES, f"{' '.join(words)} gives exactly \"Starting\\nAnother million\\n\" first: " \
        f"wrote {got!r}; {errors[-200:]}"


def settled(predicate, seconds, what):
    """Whether the predicate comes true within the seconds: a check then
    says what it saw, rather than what it waited for."""
    try:
        return wait_until(predicate, seconds, what)
    except Failure:
        return False


# --- a process, from outside ---------------------------------------------------

def field(pid, key):
    """A field of /proc/PID/status, or None."""
    try:
        for line in Path(f"/proc/{pid}/status").read_text().splitlines():
            name, _, value = line.partition(":")
            if name == key:
                return value.strip()
    except OSError:
        pass
    return None


def comm(pid):
    try:
        return Path(f"/proc/{pid}/comm").read_text().strip()
    except OSError as error:
        return str(error)


def children(pid):
    try:
        return Path(f"/proc/{pid}/task/{pid}/children").read_text().split()
    except OSError:
        return []


def written(pid):
    """The bytes a process has written so far, to its log or anywhere else."""
    try:
        return next(int(line.split()[1]) for line in Path(f"/proc/{pid}/io").read_text().splitlines()
                    if line.startswith("wchar:"))
    except (OSError, StopIteration):
        return 0


def gone(pid):
    """Whether a process has ended (a zombie has)."""
    try:
        return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def root_mount(pid):
    """How / is mounted for the process: its options, or None."""
    try:
        return next((line.split()[5] for line in Path(f"/proc/{pid}/mountinfo").read_text().splitlines()
                     if line.split()[4] == "/"), None)
    except OSError:
        return None


def busy(pid, seconds=3):
    """Whether for some seconds the process runs or waits for a CPU, or
    waits in its write while the engine's log reader empties its pipe (on a
    crowded machine a starved reader holds it up for a good part of a
    second), and never sleeps, as the process tests judge it; the
    watcher's verdict."""
    done = run([watch_activity(), pid, seconds], check=False, capture=True, within=seconds + 60)
    return done.returncode == 0, (done.stdout + done.stderr).strip()


def cgroup_limits(pid):
    """A process's CPU quota/period and memory limit, read from its cgroups:
    cgroup v1's controllers, or cgroup v2's one hierarchy."""
    def mount_of(controller):
        for line in Path("/proc/self/mountinfo").read_text().splitlines():
            before, _, after = line.partition(" - ")
            kind, _, options = after.split()[:3]
            if (kind == "cgroup2" and controller == "") or (kind == "cgroup" and controller in options.split(",")):
                return before.split()[4]
        return ""
    try:
        lines = [line.split(":", 2) for line in Path(f"/proc/{pid}/cgroup").read_text().splitlines()]
        v1 = {controller: path for _, controllers, path in lines for controller in controllers.split(",")}
        if "cpu" in v1:
            quota = Path(f"{mount_of('cpu')}{v1['cpu']}/cpu.cfs_quota_us").read_text().strip()
            period = Path(f"{mount_of('cpu')}{v1['cpu']}/cpu.cfs_period_us").read_text().strip()
            memory = Path(f"{mount_of('memory')}{v1['memory']}/memory.limit_in_bytes").read_text().strip()
        else:
            v2 = next(path for number, _, path in lines if number == "0")
            quota, period = Path(f"{mount_of('')}{v2}/cpu.max").read_text().split()
            memory = Path(f"{mount_of('')}{v2}/memory.max").read_text().strip()
    except (OSError, StopIteration, ValueError, KeyError) as error:
        return str(error)
    return f"{quota}/{period} {memory}"


# --- a container, from outside --------------------------------------------------

def status_of(engine, container):
    return inspect(engine, "{{.State.Status}} {{.State.ExitCode}}", container)


def program_of(engine, container):
    """The program's pid in the container: PID 1's child. With no init in
    front, the program is PID 1 itself: the checks still run on it."""
    init = inspect(engine, "{{.State.Pid}}", container)
    return (children(init) or [init])[0]


def note_cgroup(engine, container, notes):
    """Notes the cgroups of a container, or of a pod, as the engine made it."""
    note_cgroups(notes, *cgroups_of(inspect(engine, "{{.State.Pid}}", container)))


def lines_of(engine, container):
    """How many of the first three lines of its log are progress lines."""
    return said(engine, "logs", container).splitlines()[:3].count(PROGRESS)


def await_lines(engine, container, options=""):
    """Waits until the container has written two lines, or has stopped
    running: as its log shows them, or where the options keep no log, as
    the program's writes count them ("Starting\\nAnother million\\n");
    whether it runs and has."""
    def count():
        if " --log-driver none " in f" {options} ":
            return written(program_of(engine, container)) >= len(FIRST_LINES)
        return lines_of(engine, container) >= 2
    wait_until(lambda: count() or status_of(engine, container) != "running 0", 60, f"two lines of {container}")
    return status_of(engine, container) == "running 0" and count()


def ended_after(engine, container, started):
    """How long after started (time.time()) the container ended, by the time
    the engine noted its end: shown, not checked (on a crowded machine the
    engine's command alone may take a second or two to start; `stop -t 2`
    checks the 2 s)."""
    if inspect(engine, "{{.State.Running}}", container) == "true":
        return "not ended"
    finished = inspect(engine, "{{.State.FinishedAt}}", container)
    done = run(["date", "-d", finished, "+%s.%N"], check=False, capture=True, within=60)
    at = float(done.stdout) if done.returncode == 0 else time.time()
    return f"{int((at - started) * 1000)} ms"


def running_checks(engine, what, container, options, hardened, user):
    """What a running container shows from outside: tini is PID 1 of the
    container and the program its one child, both as the README's user;
    run with the README's hardened options, no capabilities, no new
    privileges and a read-only root; busy on one core; and its log as the
    options keep it (log_checks). The program's pid."""
    init = inspect(engine, "{{.State.Pid}}", container)
    program = program_of(engine, container)
    assert (field(init, "NSpid") or "").split()[-1:] == ["1"] and comm(init) == "tini" and program != init \
        and comm(program) == "heartbeat", \
        f"{what}: tini is PID 1, heartbeat its child: init {init} ({comm(init)}), child '{program}'"
    ids = [value for pid in (init, program) for key in ("Uid", "Gid") for value in (field(pid, key) or "?").split()]
    assert set(ids) == {user}, f"{what}: init and program run as user and group {user}: user and group ids: {ids}"
    if hardened and options == hardened:
        seen = (field(program, "CapBnd"), field(program, "CapEff"), field(program, "NoNewPrivs"))
        readonly = inspect(engine, "{{.HostConfig.ReadonlyRootfs}}", container)
        assert seen == ("0000000000000000", "0000000000000000", "1") and readonly == "true" \
            and (root_mount(program) or "").startswith("ro,"), \
            f"{what}: no capabilities, no new privileges, read-only: bounding, effective, no_new_privs: " \
            f"{seen}; read-only: {readonly}, / mounted {root_mount(program)}"
    ok, verdict = busy(program)
    assert ok and field(program, "Threads") == "1", \
        f"{what}: keeps one core busy: {verdict}; {field(program, 'Threads')} threads"
    return program


def log_path(engine, container):
    """Where the engine keeps the container's log."""
    return inspect(engine, "{{.LogPath}}" if engine.name == "docker" else "{{.HostConfig.LogConfig.Path}}", container)


def log_bytes(path):
    """How many bytes the log's files (it and those rotated out of it) hold."""
    if not path:
        return 0
    files = [Path(path), *Path(path).parent.glob(Path(path).name + ".*")]
    return sum(file.stat().st_size for file in files if file.is_file())


def size_bytes(size):
    """A log's size as the engines read it (k, m, g: powers of 1000)."""
    found = re.fullmatch(r"(\d+)([kmg]?)", size or "")
    return int(found.group(1)) * {"": 1, "k": 10 ** 3, "m": 10 ** 6, "g": 10 ** 9}[found.group(2)] if found else 0


def log_option(name, options):
    found = re.search(rf"--log-opt {name}=(\S+)", options or "")
    return found.group(1) if found else ""


def log_checks(engine, what, container, options, program, figures):
    """The container's log as its options keep it. With --log-driver none:
    nothing, the engine says it keeps no log, and no file of it is on disk.
    Otherwise `logs` shows whole lines, from Starting on; its records are of
    the README's size (figures: the engine's); with a capped log, whose
    oldest lines are rotated away, Starting with them, whole lines; and
    while the program writes more than SIZE × N bytes of lines, its files
    on disk hold no more than about SIZE × N: 5% more, since a file is
    rotated once a record has taken it past SIZE."""
    path = log_path(engine, container)
    if " --log-driver none " in f" {options} ":
        done = ask(engine, "logs", container, check=False)
        got = done.stdout + done.stderr
        assert done.returncode != 0 and PROGRESS not in got.splitlines() \
            and ("does not support reading" in got or "'none' log driver" in got) and log_bytes(path) == 0, \
            f"{what}: {engine.name} logs shows nothing, the engine says it keeps no log, and none is on disk: " \
            f"status {done.returncode}, it said: {got[:200]}; on disk at '{path}': {log_bytes(path)} bytes"
        return
    size, files = log_option("max-size", options), log_option("max-file", options)
    got = ask(engine, "logs", container, check=False)
    lines = (got.stdout + got.stderr).split("\n")
    whole = lines[-1] == "" and len(lines) > 3 and all(line == PROGRESS for line in lines[1:-1]) \
        and (lines[0] == "Starting" or (size and lines[0] == PROGRESS))
    assert whole, f"{what}: {engine.name} logs shows whole lines{' (its oldest rotated away)' if size else ''}: " \
        f"{len(lines) - 1} lines, starting {lines[0][:20]!r}, ending {(got.stdout + got.stderr)[-20:]!r}"
    if not size:
        # The records of the progress lines in the engine's default log
        # (Docker's json-file, Podman's k8s-file here): whole records only,
        # the one being written left out.
        kept = r'^\{"log":"' + PROGRESS + r'\\n".*\}$' if engine.name == "docker" else rf"^\S+ stdout F {PROGRESS}$"
        records = [len(line.encode()) + 1 for line in Path(path).read_text(errors="replace").split("\n")[:-1]
                   if re.match(kept, line)]
        figure = figures[engine.name]
        mean = sum(records) / len(records) if len(records) >= 100 else None
        assert mean is not None and abs(mean - figure) <= 2, \
            f"{what}: its log's records are README's about {figure} bytes each, within 2: " \
            f"{f'{mean:.1f} over {len(records)} records' if mean else 'too few records'} in '{path}'"
        return
    cap = size_bytes(size) * (int(files) if files.isdigit() else 1)
    start = written(program)
    seen = {"most": 0, "samples": 0, "wrote": 0}

    # Samples as often as wait_until looks, for a minute at most: the program
    # writes that many bytes in a few seconds, unless a starved log reader
    # holds it. No engine command between them: on a busy machine one can
    # take a second.
    def sampled_past_cap():
        seen["most"] = max(seen["most"], log_bytes(path))
        seen["samples"] += 1
        seen["wrote"] = written(program) - start
        return seen["wrote"] > cap or not Path(f"/proc/{program}").exists()
    wait_until(sampled_past_cap, 60, f"{what} to write more than {cap} bytes of lines")
    assert seen["wrote"] > cap and 0 < seen["most"] <= cap * 105 // 100, \
        f"{what}: while it wrote {seen['wrote']} bytes of lines, more than {size} × {files}, its log's files held " \
        f"at most {seen['most']} bytes, about {size} × {files} or less: over {seen['samples']} samples at '{path}'; " \
        f"{status_of(engine, container)}"


def first_lines(engine, words, within=60):
    """The first bytes of an engine command that runs the program, and what
    it said on standard error. The verdict is the reader's: the engine's
    client ends by the pipe closed, as a user's would; a keeper of the
    command's whole tree would end Podman's conmon too, which removes the
    container's cgroup once it has ended."""
    done = run(["sh", "-c", f"{shlex.join([*engine.command, *words])} | head -c {len(FIRST_LINES)}"], check=False,
               capture=True, env=engine.env, within=within)
    return done.stdout.encode(), done.stderr
