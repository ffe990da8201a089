"""The two readers of targets.tsv (cmake/targets.cmake and
machinery/targets.py, which scripts/lib.sh calls), given the table and tables
that are wrong: each must read the table alike, and refuse each wrong one,
naming what is wrong, where a reader that took it would hand a target's
cells to another column or start a target's programs through what cannot
run them. And what each makes of a row, the command that starts its
programs here (the toolchain's heartbeat_runner, targets.py's runner),
must be the same for every row of the table, as must wine's environment,
which the toolchain gives the tests and targets.py (use_wine_environment)
the bench. And the row a build made outside the table is named for, by the
triplet its compiler names as its own: given compilers that name each
triplet, each build must take its own row's name, or none where no row has
its compiler, whatever this machine's CPU.

    targets_readers.py SOURCE
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

from machinery import targets
from checks import check, summary

SOURCE = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else os.getcwd()


def readers(table):
    """Each reader's status and what it said, reading linux-amd64's triplet:
    targets.py by its command line, as the scripts read it."""
    python = subprocess.run([sys.executable, os.path.join(SOURCE, "machinery", "targets.py"), "field", "linux-amd64",
                             "triplet"], env=dict(os.environ, HEARTBEAT_TARGETS_TABLE=table),
                            capture_output=True, text=True)
    cmake = subprocess.run(["cmake", "-DHEARTBEAT_TARGET=linux-amd64", f"-DHEARTBEAT_TARGETS_TABLE={table}", "-P",
                            os.path.join(SOURCE, "tests", "read_targets.cmake")], capture_output=True, text=True)
    return {"targets.py": (python.returncode, python.stdout + python.stderr),
            "toolchain.cmake": (cmake.returncode, cmake.stdout + cmake.stderr)}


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
    """What CMake's reader, reading table, starts the row's programs
    through, and what it should, from targets.py's runner. The
    toolchain finds its emulator on this machine (an absolute path), first
    in the folder programs if given, and names none where it is not
    installed."""
    target = row["target"]
    search = os.pathsep.join(filter(None, [programs, os.environ.get("PATH", "")]))
    environment = dict(os.environ, HEARTBEAT_TARGETS_TABLE=table, PATH=search)
    cmake = subprocess.run(["cmake", f"-DHEARTBEAT_TARGET={target}", f"-DHEARTBEAT_TARGETS_TABLE={table}", "-P",
                            os.path.join(SOURCE, "tests", "read_targets.cmake")], env=environment,
                           capture_output=True, text=True)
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


def wine_environments(checkout):
    """Wine's environment as the toolchain has it for windows-x64 (NAME: the
    value, or None where it is unset), with WINEPREFIX as each use adds it,
    and as checkout's use_wine_environment (scripts/lib.sh, through its
    targets.py) leaves a shell that had each of those variables set to
    something else."""
    cmake = subprocess.run(["cmake", "-DHEARTBEAT_TARGET=windows-x64", "-P",
                            os.path.join(SOURCE, "tests", "read_targets.cmake")], capture_output=True, text=True)
    found = re.search(r"^wine_environment (.*)$", cmake.stdout + cmake.stderr, re.M)
    entries = (found.group(1).split(";") if found else []) + ["WINEPREFIX=set:/prefix"]
    wanted = {}
    for entry in filter(None, entries):
        name, action = entry.split("=", 1)
        wanted[name] = action[len("set:"):] if action.startswith("set:") else None
    before = dict(os.environ, **{name: "before" for name in wanted})
    shell = subprocess.run(["bash", "-c", '. scripts/lib.sh && use_wine_environment /prefix && env -0'],
                           cwd=checkout, env=before, capture_output=True, text=True)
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
    header = re.search(r"^target\s.*$", table, re.M).group(0)
    cases = [
        ("the table", table, None),
        ("the column of the names renamed", table.replace(header, "name" + header[len("target"):]),
         "no column target"),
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
        check(agrees(said, expected),
              f"toolchain.cmake, {row['target']}: " + ("refuses it: wine is here, its loader not"
                                                       if expected == [LOADER_MISSING] else
                                                       f"runs it through {' '.join(expected) or 'nothing'}"),
              f"it said {said} (targets.py's runner: {wanted})")
    # The comparison itself, shown telling a runner apart: CMake's reader
    # reads linux-arm64 with another qemu than targets.py's, both found by
    # the toolchain as stand-ins, whatever this machine has.
    arm64 = next(row for row in targets.rows(path) if row["target"] == "linux-arm64")
    with tempfile.NamedTemporaryFile("w", suffix=".tsv") as wrong, tempfile.TemporaryDirectory() as programs:
        wrong.write(with_cell(table, "linux-arm64", "qemu", "qemu-arm"))
        wrong.flush()
        for program in ("qemu-arm", arm64["qemu"]):
            with open(os.path.join(programs, program), "w", encoding="utf-8") as file:
                file.write("#!/bin/sh\nexit 1\n")
            os.chmod(os.path.join(programs, program), 0o755)
        wanted, expected, said = runners(arm64, wrong.name, programs)
        good = said != expected and said[:1] != [] and os.path.basename(said[0]) == "qemu-arm" and \
            said[1:] == expected[1:]
        check(good, "toolchain.cmake, linux-arm64 with another qemu: told apart", f"it said {said}, beside {expected}")
    # And wine's environment, shown telling apart a reader that splits a
    # line at every = and so drops a value's last (mshtml=).
    with tempfile.TemporaryDirectory(prefix="heartbeat-wrong-reader-") as work:
        reader = os.path.join(SOURCE, "machinery", "targets.py")
        text = open(reader, encoding="utf-8").read()
        split = 'name, action = line.split("=", 1)'
        if text.count(split) != 1:
            sys.exit(f"machinery/targets.py holds {text.count(split)} of {split!r}, not one, to change")
        for part in ("scripts/lib.sh", "scripts/in-debian-root/common.sh", "cmake/wine_environment.txt"):
            os.makedirs(os.path.dirname(os.path.join(work, part)), exist_ok=True)
            shutil.copy2(os.path.join(SOURCE, part), os.path.join(work, part))
        os.makedirs(os.path.join(work, "machinery"))
        with open(os.path.join(work, "machinery", "targets.py"), "w", encoding="utf-8") as file:
            file.write(text.replace(split, 'name, action = line.split("=")[:2]'))
        for what, checkout, sound in (("targets.py", SOURCE, True), ("targets.py splitting at every =", work, False)):
            wanted, got = wine_environments(checkout)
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
