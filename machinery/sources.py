"""The checks of the sources themselves, before any build: the C++ as the
project's formatter has it, and the scripts with their strict options,
shellcheck's and pyflakes' nothing to say."""
import re
import shutil
import subprocess
from pathlib import Path

from machinery import ROOT
from machinery.run import fail, run

def formatter(folder=ROOT):
    """clang-format 14, the project's formatter, over the C++ files git lists
    in the folder: the files it would change. Later releases have only later
    versions, which format some lines otherwise; the formatting is checked
    where 14 is (Debian 12, as CI does), and None says it was not."""
    tool = next((name for name in ("clang-format-14", "clang-format") if shutil.which(name) and
                 " version 14." in run([name, "--version"], capture=True).stdout), None)
    if tool is None:
        return None
    files = run(["git", "ls-files", "*.cpp", "*.hpp"], cwd=folder, capture=True).stdout.split()
    said = run([tool, "--dry-run", "--Werror", *files], cwd=folder, capture=True, check=False)
    return sorted({line.split(":", 1)[0] for line in said.stderr.splitlines() if ": error: " in line}) or \
        ([said.stderr.strip()] if said.returncode else [])


def formatter_job():
    wrong = formatter()
    if wrong is None:
        print("formatter: not checked, as this machine has no clang-format 14")
    elif wrong:
        fail("clang-format 14 would change: " + ", ".join(wrong))
    else:
        print("clang-format 14: no difference")


def shell_of(path):
    """'bash' or 'sh' for a script of either (its #! line), 'sourced-bash'
    or 'sourced-sh' for a file sourced by one (`# shellcheck shell=...`),
    else None."""
    try:
        first = Path(path).read_text(encoding="utf-8", errors="replace").split("\n", 1)[0]
    except OSError:
        return None
    script = re.fullmatch(r"#!.*[/ ]((?:ba)?sh)", first)
    if script:
        return script.group(1)
    sourced = re.fullmatch(r"# shellcheck shell=((?:ba)?sh)", first)
    return f"sourced-{sourced.group(1)}" if sourced else None


def strict_options(files, folder=ROOT):
    """Each script whose first command is not the project's strict options,
    which stop it at its first failed command: bash's `set -euo pipefail`,
    sh's `set -eu`."""
    wrong = []
    for name in files:
        shell = shell_of(Path(folder) / name)
        want = "set -euo pipefail" if shell == "bash" else "set -eu"
        commands = [line for line in (Path(folder) / name).read_text(encoding="utf-8").splitlines()
                    if line.strip() and not line.lstrip().startswith("#")]
        if commands[:1] != [want]:
            wrong.append(f"{name}: its first command is not '{want}'")
    return wrong


def python_failures(files, folder=ROOT):
    """What pyflakes says of the Python files: a name used that is never
    defined or imported, an import unused, before any test runs the line."""
    said = subprocess.run(["pyflakes3", *files], cwd=folder, capture_output=True, text=True, timeout=600)
    return said.stdout.splitlines() + said.stderr.splitlines()


def listed(folder=ROOT, *patterns):
    return run(["git", "ls-files", *patterns], cwd=folder, capture=True).stdout.split()


def scripts_job():
    """The shell that remains (the entry points, what runs inside the roots,
    debian/tests) with its strict options and shellcheck's nothing to say,
    and the Python with pyflakes' nothing to say."""
    files = listed(ROOT, "scripts", ".ci/run", "debian/tests")
    scripts = [name for name in files if shell_of(ROOT / name) in ("bash", "sh")]
    sourced = [name for name in files if shell_of(ROOT / name) in ("sourced-bash", "sourced-sh")]
    wrong = strict_options(scripts)
    if wrong:
        fail("\n".join(wrong))
    print(f"strict options: every one of {len(scripts)} scripts starts with them")
    run(["shellcheck", *scripts], cwd=ROOT)
    # A sourced file takes some of its variables from the script that sources
    # it and sets some for it: of those two reports, each would be about a
    # name of the other file.
    if sourced:
        run(["shellcheck", "--exclude=SC2154,SC2034", *sourced], cwd=ROOT)
    print(f"shellcheck: nothing to say of {' '.join(scripts + sourced)}")
    started = run(["git", "grep", "-lI", "-e", r"^#!/usr/bin/\(env \)\?python3", "--", "."], cwd=ROOT,
                  capture=True, check=False).stdout.split()
    python = sorted(set(listed(ROOT, "*.py")) | set(started))
    said = python_failures(python)
    if said:
        fail("pyflakes:\n" + "\n".join(said))
    print(f"pyflakes: nothing to say of {len(python)} Python files")
