"""The two readers of targets.tsv (cmake/targets.cmake and
machinery/targets.py), given the table and tables
that are wrong: each must read the table alike, and refuse each wrong one,
naming what is wrong, where a reader that took it would hand a target's
cells to another column or start a target's programs through what cannot
run them. And what each makes of a row, the command that starts its
programs here (the toolchain's heartbeat_runner, targets.py's runner),
must be the same for every row of the table, as must wine's environment,
which the toolchain gives the tests and targets.py the bench. And the row a build made outside the table is named for, by the
triplet its compiler names as its own: given compilers that name each
triplet, each build must take its own row's name, or none where no row has
its compiler, whatever this machine's CPU (ctest:
targets_readers_refuse_wrong_tables).
"""
import importlib.util
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from machinery import ROOT, targets

SOURCE = str(ROOT)
# CMake's reader as a script (cmake -P), beside this file.
READ_TARGETS = str(Path(__file__).parent / "read_targets.cmake")
TABLE = (ROOT / "targets.tsv").read_text(encoding="utf-8")


def readers(table):
    """Each reader's status and what it said, reading linux-amd64's triplet."""
    try:
        python = (0, targets.row("linux-amd64", table)["triplet"])
    except SystemExit as refusal:
        python = (1, str(refusal))
    cmake = subprocess.run(["cmake", "-DHEARTBEAT_TARGET=linux-amd64", f"-DHEARTBEAT_TARGETS_TABLE={table}", "-P",
                            READ_TARGETS], capture_output=True, text=True, timeout=120)
    return {"targets.py": python, "toolchain.cmake": (cmake.returncode, cmake.stdout + cmake.stderr)}


# What a compiler says of itself (-dumpmachine), and the target of the row
# whose archive name a build with it takes; None: no row's.
COMPILERS = [
    ("x86_64-linux-gnu", "linux-amd64"),
    ("x86_64-pc-linux-gnu", "linux-amd64"),  # Clang's, with a vendor field
    ("aarch64-unknown-linux-gnu", "linux-arm64"),
    ("i686-linux-gnu", "linux-i386"),
    ("arm-linux-gnueabi", "linux-armel"),  # not armhf, of the same CPU
    ("x86_64-w64-mingw32", "windows-x64"),  # w64 is no vendor to drop
    ("x86_64-redhat-linux", None),  # another system's compiler
    (None, None),  # one that names no triplet
]


def runners(row, table, programs=None):
    """What CMake's reader, reading table, starts the row's programs
    through, and what it should, from targets.py's runner. The
    toolchain finds its emulator on this machine (an absolute path), first
    in the folder programs if given, and names none where it is not
    installed."""
    target = row["target"]
    search = os.pathsep.join(filter(None, [programs, os.environ.get("PATH", "")]))
    environment = dict(os.environ, HEARTBEAT_TARGETS_TABLE=table, PATH=search)
    cmake = subprocess.run(["cmake", f"-DHEARTBEAT_TARGET={target}", f"-DHEARTBEAT_TARGETS_TABLE={table}", "-P",
                            READ_TARGETS], env=environment,
                           capture_output=True, text=True, timeout=120)
    found = re.search(r"^runner (.*)$", cmake.stdout + cmake.stderr, re.M)
    said = [word for word in found.group(1).split(";") if word] if found else ["failed:", cmake.stderr.strip()[:400]]
    wanted = targets.runner(row)
    tools = wanted[:1] + (["wine"] if row["runs"] == "wine" else [])
    installed = all(shutil.which(tool, path=search) for tool in tools)
    # With wine here but not the row's loader (wine32 not installed, as in
    # the quick stage), the toolchain stops, naming what to install.
    lacks_loader = row["runs"] == "wine" and shutil.which("wine", path=search) and not installed
    toolchain = [shutil.which(wanted[0], path=search), *wanted[1:]] if wanted and installed else \
        [LOADER_MISSING] if lacks_loader else []
    return wanted, toolchain, said


LOADER_MISSING = "install the packages of its row"


def agrees(said, expected):
    """Whether a reader said the runner expected of it, or refused as
    expected of it."""
    if expected == [LOADER_MISSING]:
        return said[:1] == ["failed:"] and LOADER_MISSING in " ".join(" ".join(said[1:]).split())
    return said == expected


def wine_environments(reader):
    """Wine's environment as the toolchain has it for windows-x64 (NAME: the
    value, or None where it is unset), with WINEPREFIX as each use adds it,
    and as the reader (a targets module) gives it to the bench."""
    cmake = subprocess.run(["cmake", "-DHEARTBEAT_TARGET=windows-x64", "-P",
                            READ_TARGETS], capture_output=True, text=True, timeout=120)
    found = re.search(r"^wine_environment (.*)$", cmake.stdout + cmake.stderr, re.M)
    entries = (found.group(1).split(";") if found else []) + ["WINEPREFIX=set:/prefix"]
    wanted = {}
    for entry in filter(None, entries):
        name, action = entry.split("=", 1)
        wanted[name] = action[len("set:"):] if action.startswith("set:") else None
    return wanted, {**reader.wine_environment(targets.WINE_ENVIRONMENT), "WINEPREFIX": "/prefix"}


def with_cell(table, target, column, value):
    """The table with one cell of a target's row set to value."""
    lines = table.splitlines(keepends=True)
    header = next(line for line in lines if line.strip() and not line.startswith("#")).split()
    for i, line in enumerate(lines):
        cells = line.split()
        if cells and cells[0] == target:
            cells[header.index(column)] = value
            lines[i] = "  ".join(cells) + "\n"
    return "".join(lines)


def wrong_cell(target, column, value):
    return with_cell(TABLE, target, column, value)


I386 = re.search(r"^linux-i386 .*$", TABLE, re.M).group(0)
HEADER = re.search(r"^target\s.*$", TABLE, re.M).group(0)
# The table, and tables each wrong in one way, with what each reader must
# say refusing it (None: read it).
CASES = [
    ("the table", TABLE, None),
    ("the column of the names renamed", TABLE.replace(HEADER, "name" + HEADER[len("target"):]), "no column target"),
    ("a row short of a cell", TABLE.replace(I386, I386.rsplit(None, 1)[0]), "linux-i386 has [0-9]+ cells for"),
    ("a target named twice", TABLE.replace(I386, I386 + "\n" + I386), "linux-i386 is named twice"),
    ("a wine row without wine's loader", wrong_cell("windows-x64", "wine", "-"),
     "windows-x64 runs 'wine' with qemu '-' and wine '-', which do not fit"),
    ("wine's loader on a native row", wrong_cell("linux-i386", "wine", "/usr/lib/wine/wine"),
     "linux-i386 runs 'native' with .* which do not fit"),
    ("a qemu row without qemu's program", wrong_cell("linux-arm64", "qemu", "-"),
     "linux-arm64 runs 'qemu' with qemu '-' and wine '-', which do not fit"),
    ("a runner none of them knows", wrong_cell("linux-riscv64", "runs", "emulated"),
     "linux-riscv64 runs 'emulated' with .* which do not fit"),
]


@pytest.mark.parametrize("what, text, refusal", CASES, ids=[case[0] for case in CASES])
@pytest.mark.parametrize("reader", ["targets.py", "toolchain.cmake"])
def test_reader(reader, what, text, refusal, tmp_path):
    """Each reader reads the table, and refuses each wrong one with its words."""
    table = tmp_path / "targets.tsv"
    table.write_text(text, encoding="utf-8")
    status, said = readers(str(table))[reader]
    if refusal is None:
        assert status == 0 and "x86_64-linux-gnu" in said, f"it did not read it (status {status}): {said[:400]}"
    else:
        assert status != 0 and re.search(refusal, " ".join(said.split())), \
            f"it did not refuse it with /{refusal}/ (status {status}): {said.strip()[:400]}"


@pytest.mark.parametrize("row", targets.rows(), ids=lambda row: row["target"])
def test_toolchain_runner(row):
    """What the toolchain starts the row's programs through is targets.py's
    runner, found on this machine; or, with wine here but not its loader, a
    refusal naming what to install."""
    wanted, expected, said = runners(row, str(ROOT / "targets.tsv"))
    assert agrees(said, expected), f"it said {said} (targets.py's runner: {wanted})"


def test_toolchain_runner_told_apart(tmp_path):
    """The comparison itself, shown telling a runner apart: CMake's reader
    reads linux-arm64 with another qemu than targets.py's, both found by the
    toolchain as stand-ins, whatever this machine has."""
    arm64 = targets.row("linux-arm64")
    wrong, programs = tmp_path / "targets.tsv", tmp_path / "programs"
    wrong.write_text(wrong_cell("linux-arm64", "qemu", "qemu-arm"), encoding="utf-8")
    programs.mkdir()
    for program in ("qemu-arm", arm64["qemu"]):
        (programs / program).write_text("#!/bin/sh\nexit 1\n", encoding="utf-8")
        (programs / program).chmod(0o755)
    wanted, expected, said = runners(arm64, str(wrong), str(programs))
    assert said != expected and said[:1] != [] and os.path.basename(said[0]) == "qemu-arm" and \
        said[1:] == expected[1:], f"it said {said}, beside {expected}"


SPLIT = 'name, action = line.split("=", 1)'


@pytest.fixture
def splitting_at_every_equals(tmp_path):
    """A targets module that splits wine's environment's lines at every =,
    and so drops a value's last (mshtml=)."""
    text = (ROOT / "machinery" / "targets.py").read_text(encoding="utf-8")
    assert text.count(SPLIT) == 1, f"machinery/targets.py holds {text.count(SPLIT)} of {SPLIT!r}, not one, to change"
    path = tmp_path / "targets.py"
    path.write_text(text.replace(SPLIT, 'name, action = line.split("=")[:2]'), encoding="utf-8")
    found = importlib.util.spec_from_file_location("splitting_targets", path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def test_wine_environment_the_toolchains():
    wanted, got = wine_environments(targets)
    assert len(wanted) > 1 and got == wanted, f"{got}, the toolchain's {wanted}"


def test_wine_environment_told_apart(splitting_at_every_equals):
    wanted, got = wine_environments(splitting_at_every_equals)
    differ = sorted(name for name in set(wanted) | set(got) if wanted.get(name) != got.get(name))
    assert differ == ["WINEDLLOVERRIDES"], f"{got}, the toolchain's {wanted}"


@pytest.mark.parametrize("says, target", COMPILERS)
def test_build_outside_the_table_named_for_its_compilers_row(says, target, tmp_path):
    """A stand-in compiler that says only what it is (-dumpmachine), and the
    row CMake's reader names a build with it for."""
    compiler = tmp_path / "compiler"
    compiler.write_text(f"#!/bin/sh\necho {says}\n" if says else "#!/bin/sh\nexit 1\n", encoding="utf-8")
    compiler.chmod(0o755)
    run = subprocess.run(["cmake", f"-DCOMPILER={compiler}", "-P", READ_TARGETS], capture_output=True, text=True,
                         timeout=60)
    said = (run.stdout + run.stderr).strip()
    assert run.returncode == 0 and said == f"target {target or 'none'}", f"it said (status {run.returncode}): {said}"
