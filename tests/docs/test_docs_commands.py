"""Holds each command the docs mark tested-by=docs_commands to something real,
where running it here would cost a whole build or a machine of its own: a
script is given only options and values its usage line allows; a preset is
one CMake lists; a ctest label is one this build's tests carry; a package is
one the project makes or installs; an image is the one the README loads; a
cmake or taskset option is one the tool's help gives. Every marked command
must be taken by one of the forms below, and the check must refuse commands
made wrong.

The build (--docs-build) is the one whose tests' labels and manual page the
commands name. The forms run cmake, ctest and taskset for their lists and
help, never a build or a test.
"""
import ast
import glob
import json
import os
import re
import subprocess

import pytest

from machinery import ROOT
from machinery import readme
from machinery import targets as target_table
from machinery import tools

FILES = ("README.md", "docs/containers.md", "docs/service.md", "docs/clock.md", "docs/development.md",
         "docs/benchmark.md")
NAME = "docs_commands"


def marked(source):
    """Every command marked for this check, in the files' order: a block's
    lines (a comment's `or: COMMAND` is one more), and commands in
    sentences."""
    found = []
    for path in FILES:
        with open(os.path.join(source, path), encoding="utf-8") as file:
            text = file.read()
        for block in readme.all_blocks(text, path):
            for line in block.lines if NAME in block.names else []:
                command, _, comment = line.partition("#")
                found += [command.strip()] + [comment.strip()[len("or: "):]] * comment.strip().startswith("or: ")
        found += readme.commands(text, path, NAME)
    return found


def output(*command, cwd=None, environment=None):
    done = subprocess.run(command, cwd=cwd, capture_output=True, text=True, env=dict(os.environ, **(environment or {})),
                          timeout=120)
    return done.stdout + done.stderr


def presets(source, kind):
    """The presets of a kind (--workflow, or configure's), as cmake lists them."""
    listed = output("cmake", *([kind] if kind else []), "--list-presets", cwd=source)
    return re.findall(r'^\s+"([^"]+)"', listed, re.MULTILINE)


def targets(source):
    return [row["target"] for row in target_table.rows(os.path.join(source, "targets.tsv"))]


def usages(source, script):
    """The usage lines of a script's header: `#   scripts/NAME WORDS`, each up
    to its description."""
    with open(os.path.join(source, script)) as file:
        header = re.match(r"(#.*\n)*", file.read()).group(0)
    return [re.split(r"\s{2,}|\s#", usage.strip())[0]
            for usage in re.findall(rf"^#\s+{re.escape(script)}\b(.*)$", header, re.MULTILINE)]


def usage_pattern(usage):
    """A usage's words as a pattern of the words a command may give: [..]
    optional, A|B either, a word in capitals any value, WORD... one or more."""
    pattern = ""
    for token in re.findall(r"\[|\]|[^\s\[\]]+", usage):
        if token == "[":
            pattern += "(?:"
        elif token == "]":
            pattern += ")?"
        else:
            repeat = token.endswith("...")
            word = token[:-3] if repeat else token
            one = "|".join(r"\S+" if re.fullmatch(r"[A-Z]+", w) else re.escape(w) for w in word.split("|"))
            pattern += rf"(?: (?:{one}))" + ("+" if repeat else "")
    return pattern


def held_script(source, build, match):
    script, given = match.group(1), match.group(2) or ""
    if not os.access(os.path.join(source, script), os.X_OK):
        return f"{script} is no program of the project"
    forms = usages(source, script)
    if not any(re.fullmatch(usage_pattern(usage), given) for usage in forms):
        return f"{script}'s usage ({'; '.join(forms) or 'none in its header'}) does not allow {given.strip()!r}"
    return None


def held_workflow(source, build, match):
    target, preset = match.group(1), match.group(2)
    if preset == "P":  # every configuration is one preset away
        missing = sorted(set(presets(source, None)) - set(presets(source, "--workflow")))
        return f"configure presets with no workflow preset: {missing}" if missing else None
    if preset not in presets(source, "--workflow"):
        return f"cmake lists no workflow preset {preset}: {presets(source, '--workflow')}"
    if target not in (None, "TARGET") and target not in targets(source):
        return f"{target} is no row of targets.tsv"
    return None


def held_ctest(source, build, match):
    target, preset, label = match.groups()
    if target not in targets(source):
        return f"{target} is no row of targets.tsv"
    listed = output("ctest", "--list-presets", cwd=source)
    if not re.search(rf'^\s+"{re.escape(preset)}"', listed, re.MULTILINE):
        return f"ctest lists no test preset {preset}: {listed.strip()}"
    labels = re.findall(r"^\s+(\S+)$", output("ctest", "--print-labels", "--test-dir", build), re.MULTILINE)
    if label not in labels:
        return f"no test of {build} is labelled {label}: {labels}"
    return None


def held_plain_cmake(source, build, match):
    given = re.findall(r"(?<!\S)(-[A-Za-z]|--[a-z-]+)", match.group(0))
    helped = output("cmake", "--help")
    unknown = [option for option in given if not re.search(rf"^\s+{re.escape(option)}\b", helped, re.MULTILINE)]
    if unknown:
        return f"cmake --help gives no option {unknown[0]}"
    with open(os.path.join(source, "CMakePresets.json")) as file:
        types = [p.get("cacheVariables", {}).get("CMAKE_BUILD_TYPE") for p in json.load(file)["configurePresets"]]
    return None if match.group(1) in types else f"no preset builds CMAKE_BUILD_TYPE={match.group(1)}"


def held_taskset(source, build, match):
    if not re.search(r"^\s+-c, --cpu-list\b", output("taskset", "--help"), re.MULTILINE):
        return "taskset --help gives no -c"
    return None if re.fullmatch(r"\d+(-\d+)?(,\d+(-\d+)?)*", match.group(1)) else f"{match.group(1)} is no CPU list"


def package_of(source):
    with open(os.path.join(source, "debian/control")) as file:
        return re.search(r"^Package: (\S+)", file.read(), re.MULTILINE).group(1)


def held_manual(source, build, match):
    """A manual page the packages install: one the build made from the
    version (cmake/versioned_files.cmake), at the top of its folder."""
    pages = sorted(glob.glob(os.path.join(build, "*.[1-9]")))
    for page in pages:
        with open(page) as file:
            if re.match(rf'\.TH {re.escape(match.group(1).upper())} 1 ', file.read()):
                return None
    return f"the package installs no manual page {match.group(1)}(1): {pages}"


def installed_packages(source):
    """The Debian packages the project's scripts install: the lists of
    machinery/tools.py (scripts/install-test-tools), the targets' packages, the packages an
    `apt-get install` line in scripts/ names (its options, variables and
    redirections aside), and build-essential where the Debian roots are
    mmdebstrap's buildd variant. A word that only appears in a script is
    none."""
    with open(os.path.join(source, "machinery/roots.py")) as file:
        names = {"build-essential"} if '"--variant=buildd"' in file.read() else set()
    names.update(tools.QUICK + tools.FULL)
    for row in target_table.rows(os.path.join(source, "targets.tsv")):
        names.update(name for name in row["packages"].split(",") if name != "-")
    for path in glob.glob(os.path.join(source, "scripts/**/*"), recursive=True):
        if os.path.isfile(path):
            with open(path, errors="replace") as file:
                text = file.read().replace("\\\n", " ")
            for line in re.findall(r"apt-get install ([^\n|;&>]*)", text):
                names.update(word for word in line.split() if re.fullmatch(r"[a-z0-9][a-z0-9.+-]+", word))
    return names


def held_package(source, build, match):
    """A package the user installs: the project's own, or one the project's
    scripts install from Debian the same way. A package the user removes is
    the project's own alone."""
    verb, wanted = match.group(1), match.group(2).split()
    own = package_of(source)
    if verb == "remove":
        others = [name for name in wanted if name != own]
        return f"the README removes only {own}, not {others}" if others else None
    missing = [name for name in wanted if name != own and name not in installed_packages(source)]
    return f"the project neither makes nor installs {missing}" if missing else None


def held_obsolete(source, build, match):
    """apt's obsolete packages: the README's clean-out that keeps the package
    is this one with the package left out by name, and the Debian check
    runs this one's pattern."""
    with open(os.path.join(source, "README.md")) as file:
        keep = readme.blocks(file.read(), "check-debian")[1].lines[0]
    with open(os.path.join(source, "scripts/in-debian-root/readme-install")) as file:
        installed = file.read()
    if keep != f"sudo apt purge '~o !~n^{package_of(source)}$'":
        return f"the README's clean-out, {keep!r}, is not this pattern with {package_of(source)} left out by name"
    pattern = match.group(0).split()[-1]
    return None if f"{pattern} 2>/dev/null" in installed or f"purge {pattern}" in installed else (
        f"scripts/in-debian-root/readme-install does not try {pattern}")


def held_image(source, build, match):
    with open(os.path.join(source, "README.md")) as file:
        runs = readme.lines(file.read(), "check-image")
    loaded = {line.split("#")[0].split("|")[0].split()[-1] for line in runs if re.match(r"(podman|docker) run ", line)}
    return None if loaded == {match.group(2)} else f"the README runs {loaded}, not {match.group(2)}"


def held_engine_case(source, build, match):
    """The stop and kill of the README's sentence on statuses, each a case
    of check-image's table for both engines (tests/image/test_engines.py's
    CASES: how a container is ended, and the README's fact of its status)."""
    with open(os.path.join(source, "tests/image/test_engines.py")) as file:
        module = ast.parse(file.read())
    cases = next((ast.literal_eval(node.value) for node in module.body if isinstance(node, ast.Assign)
                  and any(getattr(target, "id", None) == "CASES" for target in node.targets)), [])
    verb, signal = match.group(2), (match.group(3) or "").split()[-1:]
    how, fact = ("stop", "docker-stop-status") if verb == "stop" else \
        (signal[0], f"kill-{signal[0].lower()}-status") if signal else ("KILL", "plain-kill-status")
    if not any(case[:2] == (how, fact) for case in cases):
        return f"check-image does not read the status the README gives for {match.group(0)} ({fact})"
    return None


def held_architecture(source, build, match):
    """dpkg's name for this machine's processor, which is a .deb of the
    release."""
    printed = output("dpkg", "--print-architecture").strip()
    debs = [row["deb"] for row in target_table.rows(os.path.join(source, "targets.tsv"))]
    return None if printed in debs else f"dpkg --print-architecture prints {printed!r}, no .deb of {debs}"


def held_listed(source, build, match):
    return None if match.group(1) == package_of(source) else f"{match.group(1)} is not {package_of(source)}"


# Each form a marked command may take, and what holds it.
FORMS = [
    (r"(scripts/[\w-]+)((?: \S+)*)", held_script),
    (r"(?:HEARTBEAT_TARGET=(\S+) )?cmake --workflow --preset (\S+) --fresh", held_workflow),
    (r"HEARTBEAT_TARGET=(\S+) ctest --preset (\S+) -LE (\S+)", held_ctest),
    (r"cmake -S \. -B (?:\S+) -DCMAKE_BUILD_TYPE=(\S+) && cmake --build \S+", held_plain_cmake),
    (r"taskset -c (\S+)", held_taskset),
    (r"man (\w+)", held_manual),
    (r"(?:sudo )?apt-get (install|remove) (?:-y )?([\w .+-]+)", held_package),
    (r"(?:sudo )?apt (?:list|purge) '~o'", held_obsolete),
    (r"(podman|docker) rmi (\S+)", held_image),
    (r"(docker|podman) (stop|kill)( --signal [A-Z]+)?(?: CONTAINER)?", held_engine_case),
    (r"dpkg --print-architecture", held_architecture),
    (r"dpkg -l (\S+)", held_listed),
]

# Commands made wrong, each of which the check must refuse, and what it says.
WRONG = [
    ("scripts/bench --round 11", r"^scripts/bench's usage \(.*\) does not allow '--round 11'$"),
    ("scripts/bench --rounds", r"^scripts/bench's usage \(.*\) does not allow '--rounds'$"),
    ("scripts/check-fresh-machine --roots", r"^scripts/check-fresh-machine's usage \(.*\) does not allow '--roots'$"),
    ("scripts/debian-root base bookworm", r"^scripts/debian-root's usage \(.*\) does not allow 'base bookworm'$"),
    ("scripts/no-such-script --gate", r"^scripts/no-such-script is no program of the project$"),
    ("HEARTBEAT_TARGET=linux-amd64 cmake --workflow --preset tagret --fresh",
     r"^cmake lists no workflow preset tagret: "),
    ("HEARTBEAT_TARGET=linux-arm65 cmake --workflow --preset target --fresh",
     r"^linux-arm65 is no row of targets\.tsv$"),
    ("HEARTBEAT_TARGET=linux-amd64 ctest --preset target -LE slwo", r"^no test of .* is labelled slwo: "),
    ("cmake -S . -B build-dir -DCMAKE_BUILD_TYPE=Fast && cmake --build build-dir",
     r"^no preset builds CMAKE_BUILD_TYPE=Fast$"),
    ("taskset -c first", r"^first is no CPU list$"),
    ("man heartbeats", r"^the package installs no manual page heartbeats\(1\): "),
    ("sudo apt-get remove heartbeat-cpu", r"^the README removes only cpu-heartbeat, not \['heartbeat-cpu'\]$"),
    # A word of the scripts that no script installs, and a package the
    # project installs that a user removing it has no business removing.
    ("sudo apt-get install heartbeat", r"^the project neither makes nor installs \['heartbeat'\]$"),
    ("sudo apt-get install check", r"^the project neither makes nor installs \['check'\]$"),
    ("sudo apt-get remove cpu-heartbeat pv", r"^the README removes only cpu-heartbeat, not \['pv'\]$"),
    ("sudo apt-get install pv cpu-heartbeats", r"^the project neither makes nor installs \['cpu-heartbeats'\]$"),
    ("podman rmi cpu-heartbeat:0.9.0", r"^the README runs \{'cpu-heartbeat:[^']+'\}, not cpu-heartbeat:0\.9\.0$"),
    ("docker pause", r"^no form of this check takes it$"),
    ("docker kill --signal QUIT", r"^check-image does not read the status the README gives for docker kill --signal "
     r"QUIT \(kill-quit-status\)$"),
    ("dpkg --print-architectures", r"^no form of this check takes it$"),
    ("dpkg -l heartbeat", r"^heartbeat is not cpu-heartbeat$"),
    ("kubectl get pods", r"^no form of this check takes it$"),
]


def problem(source, build, command):
    """What is wrong with one command, or None."""
    for pattern, held in FORMS:
        match = re.fullmatch(pattern, command)
        if match:
            return held(source, build, match)
    return "no form of this check takes it"


def pytest_generate_tests(metafunc):
    """Each marked command is a case of its own."""
    if "marked_command" in metafunc.fixturenames:
        metafunc.parametrize("marked_command", marked(ROOT))


def test_commands_are_marked():
    assert marked(ROOT), f"{', '.join(FILES)} mark no command tested-by={NAME}"


def test_command_is_real(marked_command, build):
    assert problem(ROOT, build, marked_command) is None


@pytest.mark.parametrize("command, refusal", WRONG, ids=[command for command, _ in WRONG])
def test_wrong_command_refused(command, refusal, build):
    said = problem(ROOT, build, command)
    assert said and re.search(refusal, said), f"it says {said!r}, not /{refusal}/"
