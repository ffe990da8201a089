"""The checks of the sources, each fed what it must refuse beside what it
must pass, in a folder of its own: the formatter misformatted C++, the
strict options scripts without them, pyflakes a module with a name
undefined or an import unused, and the shell's one reading of the program's
first bytes outputs a byte away from the program's."""
import shutil
import subprocess

import pytest

from machinery import ROOT, sources
from machinery.program import PROGRESS, START
from machinery.run import run

MISFORMATTED = "int  main( ) {return 0;}\n"

FORMATS = [
    ("a copy formatted as the project is", {}, []),
    ("a copy with a misformatted .cpp", {"wrong.cpp": MISFORMATTED}, ["wrong.cpp"]),
    ("a copy with a misformatted .hpp", {"wrong.hpp": "#pragma once\n" + MISFORMATTED}, ["wrong.hpp"]),
]


def checkout(folder, files):
    """A git checkout of the files, as the checks list them."""
    for name, text in files.items():
        (folder / name).parent.mkdir(parents=True, exist_ok=True)
        (folder / name).write_text(text)
    run(["git", "init", "-q", folder])
    run(["git", "add", "-A"], cwd=folder)


@pytest.mark.parametrize("what, files, wrong", FORMATS, ids=[case[0] for case in FORMATS])
def test_formatter(tmp_path, what, files, wrong):
    if sources.formatter(ROOT) is None:
        assert not shutil.which("clang-format-14"), "clang-format-14 is here, and the formatter did not use it"
        pytest.skip("this machine has no clang-format 14")
    shutil.copy2(ROOT / ".clang-format", tmp_path)
    checkout(tmp_path, {"main.cpp": (ROOT / "heartbeat/main.cpp").read_text(), **files})
    assert sources.formatter(tmp_path) == wrong


# Each script: its path, its first lines, and whether its strict options are
# the project's.
OPTIONS = [
    ("scripts/bench", "#!/usr/bin/env bash\n# A script.\n\nset -euo pipefail\ncd ..\n", True),
    ("scripts/in-debian-root/lintian", "#!/bin/sh\n# In a root.\nset -eu\n", True),
    ("scripts/bench", "#!/bin/bash\nset -euo pipefail\n", True),
    (".ci/run", "#!/usr/bin/env bash\nset -uo pipefail\n", False),
    (".ci/run", "#!/usr/bin/env bash\ncd ..\n", False),
    ("scripts/bench", "#!/usr/bin/env bash\ncd ..\nset -euo pipefail\n", False),
    ("scripts/bench", "#!/usr/bin/env bash\nset -eo pipefail\n", False),
    ("scripts/bench", "#!/usr/bin/env bash\nset -euo  pipefail\n", False),
    ("scripts/bench", "#!/usr/bin/env bash\n", False),
    ("scripts/in-debian-root/lintian", "#!/bin/sh\nset -e\n", False),
    ("scripts/in-debian-root/lintian", "#!/bin/sh\nset -euo pipefail\n", False),
]


@pytest.mark.parametrize("path, text, sound", OPTIONS)
def test_strict_options(tmp_path, path, text, sound):
    (tmp_path / path).parent.mkdir(parents=True, exist_ok=True)
    (tmp_path / path).write_text(text)
    wrong = sources.strict_options([path], tmp_path)
    assert wrong == ([] if sound else [f"{path}: its first command is not "
                                       f"'{'set -eu' if text.startswith('#!/bin/sh') else 'set -euo pipefail'}'"])


PYTHON = [
    ("a module whose every name is defined", "import os\n\nprint(os.sep)\n", False),
    ("a module that uses a name never imported", "print(os.sep)\n", "undefined name 'os'"),
    ("a module with an import unused", "import os\n", "'os' imported but unused"),
]


@pytest.mark.parametrize("what, text, said", PYTHON, ids=[case[0] for case in PYTHON])
def test_pyflakes(tmp_path, what, text, said):
    (tmp_path / "check.py").write_text(text)
    failures = sources.python_failures(["check.py"], tmp_path)
    assert (said in "\n".join(failures)) if said else failures == []


# Each output: what it is, its bytes, how many progress lines after the
# start line the caller wants, and whether first_lines_exact must pass it.
# The wrong ones are the program's own lines (machinery/program.py) a byte
# or two away; those that keep the right length show that the bytes are
# compared, not counted.
START_LINE, PROGRESS_LINE = START + "\n", PROGRESS + "\n"
FIRST_BYTES = [
    ("the program's first lines", START_LINE + PROGRESS_LINE + PROGRESS[:len(PROGRESS) // 2], 1, True),
    ("the first three lines, asked for", START_LINE + PROGRESS_LINE * 2, 2, True),
    ("a word misspelt", START_LINE + PROGRESS[:-3] + PROGRESS[-2:] + "\n" + PROGRESS_LINE, 1, False),
    ("Windows' line ends", START + "\r\n" + PROGRESS + "\r\n", 1, False),
    ("a start line alone", START_LINE, 1, False),
    ("nothing", "", 1, False),
    ("a line less than asked for", START_LINE + PROGRESS_LINE, 2, False),
    ("a space moved within a line", START + " \n" + PROGRESS.replace(" ", "", 1) + "\n", 1, False),
    ("a space doubled", START_LINE + PROGRESS.replace(" ", "  ", 1)[:len(PROGRESS)] + "\n", 1, False),
    ("a trailing blank", START_LINE + PROGRESS + " \n", 1, False),
    ("a tab for a space", START_LINE + PROGRESS.replace(" ", "\t", 1) + "\n", 1, False),
]


@pytest.mark.parametrize("what, text, count, sound", FIRST_BYTES, ids=[case[0] for case in FIRST_BYTES])
def test_first_lines_exact(what, text, count, sound):
    said = subprocess.run(["sh", "-c", '. "$0"; printf %s "$1" | first_lines_exact "$2"',
                           ROOT / "scripts/in-debian-root/common.sh", text, str(count)],
                          capture_output=True, text=True, timeout=60)
    assert (said.returncode == 0) == sound, said.stdout + said.stderr
    if not sound:
        assert said.stdout.startswith(f"its first {len(START_LINE) + len(PROGRESS_LINE) * count} bytes are")
