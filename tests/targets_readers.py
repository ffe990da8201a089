"""The three readers of targets.tsv (the scripts' target_columns in
scripts/lib.sh, cmake/targets.cmake, scripts/targets.py), given the table
and tables that are wrong: each must read the table alike, and refuse each
wrong one, naming what is wrong, where a reader that took it would hand a
target's cells to another column or start a target's programs through what
cannot run them. And what each makes of a row, the command that starts its
programs here (lib.sh's target_runner, the toolchain's heartbeat_runner,
targets.py's runner), must be the same for every row of the table, as
must wine's environment, which the toolchain gives the tests and lib.sh's
use_wine_environment the bench: shown telling apart a shell reader that
drops a value's last = (WINEDLLOVERRIDES=mscoree,mshtml=). And the row a
build made outside the table is named for, by the triplet
its compiler names as its own: given compilers that name each triplet,
each build must take its own row's name, or none where no row has its
compiler, whatever this machine's CPU.

    targets_readers.py SOURCE
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

import targets
from checks import check, summary

SOURCE = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else os.getcwd()


def readers(table):
    """Each reader's status and what it said, reading linux-amd64's triplet."""
    environment = dict(os.environ, HEARTBEAT_TARGETS_TABLE=table)
    shell = subprocess.run(["bash", "-c", '. scripts/lib.sh && target_field linux-amd64 triplet'], cwd=SOURCE,
                           env=environment, capture_output=True, text=True)
    cmake = subprocess.run(["cmake", "-DHEARTBEAT_TARGET=linux-amd64", f"-DHEARTBEAT_TARGETS_TABLE={table}", "-P",
                            os.path.join(SOURCE, "tests", "read_targets.cmake")], capture_output=True, text=True)
    try:
        python = (0, next(row["triplet"] for row in targets.rows(table) if row["target"] == "linux-amd64"))
    except SystemExit as refused:
        python = (1, str(refused))
    return {"lib.sh": (shell.returncode, shell.stdout + shell.stderr),
            "toolchain.cmake": (cmake.returncode, cmake.stdout + cmake.stderr), "targets.py": python}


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


def compiler_rows(directory):
    """Each compiler's case: a stand-in that says only what it is, and the
    row read for it, checked against the row it should be."""
    for i, (says, target) in enumerate(COMPILERS):
        compiler = os.path.join(directory, f"compiler-{i}")
        with open(compiler, "w", encoding="utf-8") as file:
            file.write(f"#!/bin/sh\necho {says}\n" if says else "#!/bin/sh\nexit 1\n")
        os.chmod(compiler, 0o755)
        run = subprocess.run(["cmake", f"-DCOMPILER={compiler}", "-P",
                              os.path.join(SOURCE, "tests", "read_targets.cmake")], capture_output=True, text=True)
        said = (run.stdout + run.stderr).strip()
        check(run.returncode == 0 and said == f"target {target or 'none'}",
              f"a build whose compiler says {says or 'nothing'} is named for {target or 'no row'}",
              f"it said (status {run.returncode}): {said[:400]}")


def runners(row, table, programs=None):
    """What the shell and CMake readers, reading table, start the row's
    programs through, and what they should, from targets.py's runner. The
    toolchain finds its emulator on this machine (an absolute path), first
    in the folder programs if given, and names none where it is not
    installed."""
    target = row["target"]
    search = os.pathsep.join(filter(None, [programs, os.environ.get("PATH", "")]))
    environment = dict(os.environ, HEARTBEAT_TARGETS_TABLE=table, PATH=search)
    shell = subprocess.run(["bash", "-c", '. scripts/lib.sh && target_runner "$1"', "-", target], cwd=SOURCE,
                           env=environment, capture_output=True, text=True)
    cmake = subprocess.run(["cmake", f"-DHEARTBEAT_TARGET={target}", f"-DHEARTBEAT_TARGETS_TABLE={table}", "-P",
                            os.path.join(SOURCE, "tests", "read_targets.cmake")], env=environment,
                           capture_output=True, text=True)
    found = re.search(r"^runner (.*)$", cmake.stdout + cmake.stderr, re.M)
    said = {"lib.sh": shell.stdout.split() if shell.returncode == 0 else ["failed:", shell.stderr.strip()],
            "toolchain.cmake": [word for word in found.group(1).split(";") if word] if found else
            ["failed:", cmake.stderr.strip()[:400]]}
    wanted = targets.runner(row)
    tools = wanted[:1] + (["wine"] if row["runs"] == "wine" else [])
    installed = all(shutil.which(tool, path=search) for tool in tools)
    # With wine here but not the row's loader (wine32 not installed, as in
    # the quick stage), the toolchain stops, naming what to install.
    lacks_loader = row["runs"] == "wine" and shutil.which("wine", path=search) and not installed
    toolchain = [shutil.which(wanted[0], path=search), *wanted[1:]] if wanted and installed else \
        [LOADER_MISSING] if lacks_loader else []
    return wanted, {"lib.sh": wanted, "toolchain.cmake": toolchain}, said


LOADER_MISSING = "install the packages of its row"


def agrees(said, expected):
    """Whether a reader said the runner expected of it, or refused as
    expected of it."""
    if expected == [LOADER_MISSING]:
        return said[:1] == ["failed:"] and LOADER_MISSING in " ".join(" ".join(said[1:]).split())
    return said == expected


def wine_environments(library):
    """Wine's environment as the toolchain has it for windows-x64 (NAME: the
    value, or None where it is unset), with WINEPREFIX as each use adds it,
    and as library's use_wine_environment leaves a shell that had each of
    those variables set to something else."""
    cmake = subprocess.run(["cmake", "-DHEARTBEAT_TARGET=windows-x64", "-P",
                            os.path.join(SOURCE, "tests", "read_targets.cmake")], capture_output=True, text=True)
    found = re.search(r"^wine_environment (.*)$", cmake.stdout + cmake.stderr, re.M)
    entries = (found.group(1).split(";") if found else []) + ["WINEPREFIX=set:/prefix"]
    wanted = {}
    for entry in filter(None, entries):
        name, action = entry.split("=", 1)
        wanted[name] = action[len("set:"):] if action.startswith("set:") else None
    before = dict(os.environ, **{name: "before" for name in wanted})
    shell = subprocess.run(["bash", "-c", '. "$1" && use_wine_environment /prefix && env -0', "-", library],
                           cwd=SOURCE, env=before, capture_output=True, text=True)
    got = dict(line.split("=", 1) for line in shell.stdout.split("\0") if "=" in line)
    return wanted, {name: got.get(name) for name in wanted} if shell.returncode == 0 else {"failed": shell.stderr}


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


def main():
    with open(os.path.join(SOURCE, "targets.tsv"), encoding="utf-8") as file:
        table = file.read()
    i386 = re.search(r"^linux-i386 .*$", table, re.M).group(0)
    cases = [
        ("the table", table, None),
        ("a row short of a cell", table.replace(i386, i386.rsplit(None, 1)[0]), "linux-i386 has [0-9]+ cells for"),
        ("a target named twice", table.replace(i386, i386 + "\n" + i386), "linux-i386 is named twice"),
        ("a wine row without wine's loader", with_cell(table, "windows-x64", "wine", "-"),
         "windows-x64 runs 'wine' with qemu '-' and wine '-', which do not fit"),
        ("wine's loader on a native row", with_cell(table, "linux-i386", "wine", "/usr/lib/wine/wine"),
         "linux-i386 runs 'native' with .* which do not fit"),
        ("a qemu row without qemu's program", with_cell(table, "linux-arm64", "qemu", "-"),
         "linux-arm64 runs 'qemu' with qemu '-' and wine '-', which do not fit"),
        ("a runner none of them knows", with_cell(table, "linux-riscv64", "runs", "emulated"),
         "linux-riscv64 runs 'emulated' with .* which do not fit"),
    ]
    for what, text, refusal in cases:
        with tempfile.NamedTemporaryFile("w", suffix=".tsv") as wrong:
            wrong.write(text)
            wrong.flush()
            for reader, (status, said) in readers(wrong.name).items():
                good = (status == 0 and "x86_64-linux-gnu" in said) if refusal is None else \
                    (status != 0 and re.search(refusal, " ".join(said.split())) is not None)
                check(good, f"{reader}, {what}: {'read it' if refusal is None else 'refused it'}",
                      f"it did not; it said (status {status}): {said.strip()[:400]}")
    path = os.path.join(SOURCE, "targets.tsv")
    for row in targets.rows(path):
        wanted, expected, said = runners(row, path)
        for reader in said:
            check(agrees(said[reader], expected[reader]),
                  f"{reader}, {row['target']}: " + ("refuses it: wine is here, its loader not"
                                                     if expected[reader] == [LOADER_MISSING] else
                                                     f"runs it through {' '.join(expected[reader]) or 'nothing'}"),
                  f"it said {said[reader]} (targets.py's runner: {wanted})")
    # The comparison itself, shown telling a runner apart: the shell and
    # CMake readers read linux-arm64 with another qemu than targets.py's,
    # both found by the toolchain as stand-ins, whatever this machine has.
    arm64 = next(row for row in targets.rows(path) if row["target"] == "linux-arm64")
    with tempfile.NamedTemporaryFile("w", suffix=".tsv") as wrong, tempfile.TemporaryDirectory() as programs:
        wrong.write(with_cell(table, "linux-arm64", "qemu", "qemu-arm"))
        wrong.flush()
        for program in ("qemu-arm", arm64["qemu"]):
            with open(os.path.join(programs, program), "w", encoding="utf-8") as file:
                file.write("#!/bin/sh\nexit 1\n")
            os.chmod(os.path.join(programs, program), 0o755)
        wanted, expected, said = runners(arm64, wrong.name, programs)
        for reader in said:
            good = said[reader] != expected[reader] and said[reader][:1] != [] and \
                os.path.basename(said[reader][0]) == "qemu-arm" and said[reader][1:] == expected[reader][1:]
            check(good, f"{reader}, linux-arm64 with another qemu: told apart",
                  f"it said {said[reader]}, beside {expected[reader]}")
    with tempfile.TemporaryDirectory(prefix="heartbeat-wrong-reader-") as work:
        library = os.path.join(SOURCE, "scripts", "lib.sh")
        text = open(library, encoding="utf-8").read()
        split = "        name=${line%%=*} action=${line#*=}\n"
        if text.count(split) != 1:
            sys.exit(f"scripts/lib.sh holds {text.count(split)} of {split.strip()!r}, not one, to change")
        wrong = os.path.join(work, "scripts", "lib.sh")
        os.makedirs(os.path.join(work, "scripts", "in-debian-root"))
        shutil.copy2(os.path.join(SOURCE, "scripts", "in-debian-root", "common.sh"),
                     os.path.join(work, "scripts", "in-debian-root"))
        with open(wrong, "w", encoding="utf-8") as file:
            file.write(text.replace(split, "        IFS='=' read -r name action <<<\"$line\"\n"))
        for what, reader, sound in (("lib.sh", library, True), ("lib.sh splitting with read", wrong, False)):
            wanted, got = wine_environments(reader)
            differ = sorted(name for name in set(wanted) | set(got) if wanted.get(name) != got.get(name))
            good = (not differ and len(wanted) > 1) if sound else differ == ["WINEDLLOVERRIDES"]
            check(good, f"{what}, wine's environment: " + ("the toolchain's" if sound else
                                                           "told apart, at WINEDLLOVERRIDES"),
                  f"{got}, the toolchain's {wanted}")
    with tempfile.TemporaryDirectory() as directory:
        compiler_rows(directory)
    return summary("targets.tsv's readers")


if __name__ == "__main__":
    sys.exit(main())
