"""The checks of each container engine, written once and made for Docker and
then Podman: the image loaded as the README says for that engine, then as
pulled from the check's registry, each inspected and run by the engine's
README line; then the one table of cases, read from the README. The image
is the platform targets.tsv names for this machine's CPU, its first bytes
exactly; stop ends it within 2 s of its SIGTERM with SIGTERM's status, kill
with INT and HUP with theirs; it runs as it is and read-only with no
capabilities and no new privileges, as 65534 with tini as PID 1, keeps one
core busy, and its log holds whole lines, in records of the size the README
gives (whose log figures must agree with one another), a capped log within
its cap."""
import re
import shlex
import time

import pytest

from containers import (REFERENCE, THREE_LINES, VERSION, await_lines, ended_after, fact, image_checks, log_checks, log_option, note_cgroup, readme_line, run_options, running_checks, size_bytes,
                        settled, status_of, user)
from machinery.engines import ask, said
from machinery.run import run

pytestmark = [pytest.mark.engine, pytest.mark.root]


@pytest.fixture(scope="module")
def loaded(engine, request):
    """The engine, given the image as the README says for it."""
    return request.getfixturevalue(f"loaded_{engine.name}")


def holds_none(engine):
    return not said(engine, "ps", "-aq")


def test_docker_reader_gone(loaded_docker):
    """The README's run whose reader goes (| head -n 3): the client ends by
    the broken pipe and the container may go on counting, which the README's
    ps line must then list and its stop line (a shell's, for its $(...))
    end: no container is left, its --rm done."""
    loaded = loaded_docker
    line = readme_line(f"docker run --rm {REFERENCE} | head -n 3")
    assert line, "README: no docker run | head -n 3 line (a reader that goes) under Stop and uninstall"
    done = run(["sh", "-c", f"{shlex.join(loaded.command)} run --rm {REFERENCE} | head -n 3"], check=False,
               capture=True, env=loaded.env, within=60)
    assert done.stdout == THREE_LINES, f"{line}: three lines, then the client ends: lines {done.stdout[:120]!r}; " \
        f"{done.stderr[-200:]}"
    left = "none left" if not said(loaded, "ps", "-q") else "one left counting"
    line = readme_line("docker ps --filter ancestor=")
    assert line, "README: no docker ps --filter ancestor= line (the copies left) under Stop and uninstall"
    words = line.split("#")[0].split()
    listed = said(loaded, *words[1:], "-q", "--no-trunc")
    assert listed == said(loaded, "ps", "-q", "--no-trunc"), \
        f"{' '.join(words)} lists the copy left counting, if any ({left}): it lists '{listed}'"
    line = readme_line("docker stop $(docker ps -q --filter ancestor=")
    assert line, "README: no docker stop $(docker ps -q ...) line (stops them) under Stop and uninstall"
    # As a user's shell runs it, with Debian's docker first on its PATH and
    # told the check's engine's socket (DOCKER_HOST).
    line = line.split("#")[0].strip()
    stopped = run(["bash", "-c", line], check=False, capture=True, within=60,
                  env={**loaded.env, "PATH": "/usr/bin:/usr/sbin:/bin"})
    gone = settled(lambda: holds_none(loaded), 10, "the stopped container's removal")
    assert gone, f"{line}: no container is left, running or not ({left} before): left: " \
        f"{said(loaded, 'ps', '-a', '--format', '{{.Names}} {{.Status}}')}; {stopped.stderr[-200:]}"


def test_podman_readme_lines(loaded_podman):
    """The README's Podman lines that need the image loaded and nothing else:
    the version in its labels; and a run whose reader goes (| head -n 3),
    which ends podman by the broken pipe, with one of the statuses the
    README gives, and may leave the container counting (as podman dies by
    SIGPIPE, before its --rm), which the README's ps line must then list and
    its stop line end: no container is left."""
    loaded = loaded_podman
    line = readme_line("podman image inspect --format ")
    assert line, "README: no podman image inspect --format line (the image's version label) under Use"
    got = said(loaded, *shlex.split(line)[1:])
    assert got == VERSION, f"{line}: {VERSION}: it printed: {got[:200]}"
    line = readme_line(f"podman run --rm --network none {REFERENCE} | head -n 3")
    assert line, "README: no podman run ... | head -n 3 line (a reader that goes) under Containers"
    done = run(["bash", "-c", f"{shlex.join(loaded.command)} run --rm --network none {REFERENCE} | head -n 3; "
                "exit ${PIPESTATUS[0]}"], check=False, capture=True, env=loaded.env, within=60)
    statuses = (fact("podman-reader-gone") or [])
    assert done.stdout == THREE_LINES and str(done.returncode) in statuses, \
        f"{line}: three lines, then podman ends with status {done.returncode}, one of the README's ({statuses}): " \
        f"lines {done.stdout[:120]!r}; {done.stderr[-200:]}"
    left = "none left" if not said(loaded, "ps", "-q") else f"one left counting, podman's status {done.returncode}"
    line = readme_line("podman ps --filter ancestor=")
    assert line, "README: no podman ps --filter ancestor= line (the copies left) under Containers"
    words = line.split("#")[0].split()
    listed = said(loaded, *words[1:], "--format", "{{.ID}}", "--no-trunc")
    assert listed == said(loaded, "ps", "-q", "--no-trunc"), \
        f"{' '.join(words)} lists the copy left counting, if any ({left}): it lists '{listed}'"
    line = readme_line("podman stop --filter ancestor=")
    assert line, "README: no podman stop --filter ancestor= line (stops them) under Containers"
    words = line.split("#")[0].split()
    ask(loaded, *words[1:], check=False, within=60)
    # Its --rm is done by the container's cleanup, a moment after the stop.
    gone = settled(lambda: holds_none(loaded), 10, "the stopped container's removal")
    assert gone, f"{' '.join(words)}: no container is left, running or not: left: " \
        f"{said(loaded, 'ps', '-a', '--format', '{{.Names}} {{.Status}}')}"


# --- the image, inspected and run, loaded and from the registry -----------------

def test_image_loaded(loaded, platform):
    image_checks(loaded, REFERENCE, platform)


# --- the table of cases -----------------------------------------------------------

def growth_agrees(name):
    """Whether the README's figures for a log's growth (the fact: a record's
    bytes, lines a second, bytes a second and an hour) agree with one
    another, each taken as any value its last significant figure allows
    (3,200: 3,150 to 3,250). What they come to, or None."""
    figures = [value.replace(",", "") for value in (fact(name) or [])]
    if len(figures) != 6:
        return None, f"README gives (a record's bytes, lines a second, a second, an hour): {figures or 'nothing'}"

    def half(x):
        return 0.5 / 10 ** (len(x) - x.index(".") - 1) if "." in x else 0.5 * 10 ** (len(x) - len(x.rstrip("0")))
    unit = {"kB": 1e3, "KB": 1e3, "MB": 1e6, "GB": 1e9, "TB": 1e12}
    b, r = float(figures[0]), float(figures[1])
    s, ds = float(figures[2]) * unit[figures[3]], half(figures[2]) * unit[figures[3]]
    h, dh = float(figures[4]) * unit[figures[5]], half(figures[4]) * unit[figures[5]]
    hb, hr = half(figures[0]), half(figures[1])
    sums = f"{b:.0f} B × {r:.0f} lines come to {b * r / unit[figures[3]]:.3g} {figures[3]} a second, " \
        f"{figures[2]} {figures[3]} a second to {s * 3600 / unit[figures[5]]:.3g} {figures[5]} an hour"
    agree = (b - hb) * (r - hr) <= s + ds and s - ds <= (b + hb) * (r + hr) \
        and (s - ds) * 3600 <= h + dh and h - dh <= (s + ds) * 3600
    return agree, sums


@pytest.mark.parametrize("name", ["docker-log-growth", "podman-log-growth", "journal-growth"])
def test_log_growth_agrees(name):
    """The README's figures for the logs' growth (Docker's json-file,
    Podman's k8s-file, the journal): the rates are one machine's, never a
    test's; the figures must agree with one another."""
    agree, sums = growth_agrees(name)
    assert agree, f"README: {name} agrees with itself: {sums}"


def readme_logs():
    """The README's lines for the log (Log growth): none, and one capped at
    10m × 2. That cap takes minutes to fill at the 277 KB a second the log
    grows by, so the same line runs with the same options at 100k × 2,
    which fills in a second or so; that the README's figure ("at most about
    20 MB") is max-size × max-file is read from its line itself."""
    no_log = run_options(readme_line("docker run -d --log-driver none "))
    capped_line = readme_line("docker run -d --log-opt max-size=")
    capped = run_options(capped_line)
    return no_log, capped_line, capped


def test_capped_log_figure():
    no_log, line, capped = readme_logs()
    assert no_log, "README: no docker run -d --log-driver none line under Containers"
    assert capped, "README: no docker run -d --log-opt max-size= line (a capped log) under Containers"
    files = log_option("max-file", capped)
    got = size_bytes(log_option("max-size", capped)) * (int(files) if files.isdigit() else 0)
    figure = re.search(r"# at most about (\d+) MB$", line or "")
    assert figure and got == int(figure.group(1)) * 10 ** 6 and "--log-opt max-file=" in capped, \
        f"README: the capped log's figure, about {figure.group(1) if figure else '?'} MB, is its max-size × " \
        f"max-file ({got} bytes): options '{capped}'"


# How each container is ended, the fact of the status that must follow, and
# how it is run: the same cases for both engines, "hardened" standing for the
# options of the README's hardened line for the engine, "no log" and
# "capped" for its log lines'.
CASES = [("stop", "docker-stop-status", ""), ("INT", "kill-int-status", ""), ("HUP", "kill-hup-status", ""),
         ("KILL", "plain-kill-status", ""), ("stop", "docker-stop-status", "hardened"),
         ("INT", "kill-int-status", "hardened"), ("stop", "docker-stop-status", "no log"),
         ("stop", "docker-stop-status", "capped")]


def hardened_options(engine):
    return run_options(readme_line(f"{engine.name} run --rm --read-only "))


def test_hardened_line(engine):
    hardened = hardened_options(engine)
    assert hardened, f"README: the hardened line for {engine.name}: no \"{engine.name} run --rm --read-only ... " \
        f"{REFERENCE}\" under Containers"


@pytest.mark.parametrize("how, status_fact, run_as", CASES,
                         ids=[f"{how}-{run_as or 'as it is'}".replace(" ", "-") for how, _, run_as in CASES])
def test_case(loaded, how, status_fact, run_as, cgroup_notes):
    """One container at a time: each keeps a core busy, and the containers'
    cgroups weigh as much as all the check's own processes together, which
    on two cores could starve the engine's commands for minutes."""
    engine = loaded
    hardened = hardened_options(engine)
    no_log, _, capped = readme_logs()
    if capped:
        capped = re.sub(r"max-file=\S*", "max-file=2", re.sub(r"max-size=\S*", "max-size=100k", capped))
    options = {"": "", "hardened": hardened, "no log": no_log or "--log-driver-from-the-readme",
               "capped": capped or "--log-opt-from-the-readme"}[run_as] or ""
    status = (fact(status_fact) or ["none"])[0]
    figures = {"docker": float((fact("docker-log-growth") or ["0"])[0].replace(",", "")),
               "podman": float((fact("podman-log-growth") or ["0"])[0].replace(",", ""))}
    # The check's Docker engine has no bridge (--bridge=none): its containers
    # have no network but their own loopback as they are, so they run as the
    # README prints them. Podman's would get one.
    network = ["--network", "none"] if engine.name == "podman" and "--network" not in options else []
    container = f"heartbeat-{how}-{run_as or 'plain'}".replace(" ", "-")
    what = f"{engine.name} run -d {options or 'as it is'}, then {how}"
    ask(engine, "run", "-d", "--name", container, *network, *options.split(), REFERENCE)
    try:
        note_cgroup(engine, container, cgroup_notes)
        counts = await_lines(engine, container, options)
        assert counts, f"{what}: it starts and counts: {status_of(engine, container)}; its log: " \
            f"{said(engine, 'logs', container)[:200]}"
        program = running_checks(engine, what, container, options, hardened, user())
        log_checks(engine, what, container, options, program, figures)
        started = time.time()
        if how == "stop":
            ask(engine, "stop", "-t", "2", container)
        else:
            # Plain kill: the engine's own signal.
            ask(engine, "kill", *([] if how == "KILL" else ["--signal", how]), container)
            ask(engine, "wait", container, within=20, check=False)
        took = ended_after(engine, container, started)
        got = status_of(engine, container)
        if how == "stop":
            assert got == f"exited {status}", \
                f"{what}: stop -t 2 ends it within 2 s of its SIGTERM, status {status}: {got}, {took} after the stop"
        else:
            said_how = "kill (SIGKILL, the engine's own)" if how == "KILL" else f"kill --signal {how}"
            assert got == f"exited {status}", f"{what}: {said_how} ends it, status {status}: {got}, {took} after " \
                "the signal"
    finally:
        ask(engine, "rm", "-f", container, check=False)
