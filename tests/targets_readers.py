"""The three readers of targets.tsv (the scripts' target_columns in
scripts/lib.sh, cmake/targets.cmake, scripts/targets.py), given the table
and tables that are wrong: each must read the table alike, and refuse each
wrong one, naming what is wrong, where a reader that took it would hand a
target's cells to another column. And the row a build made outside the
table is named for, by the triplet its compiler names as its own: given
compilers that name each triplet, each build must take its own row's name,
or none where no row has its compiler, whatever this machine's CPU.

    targets_readers.py SOURCE
"""
import os
import re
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


def main():
    with open(os.path.join(SOURCE, "targets.tsv"), encoding="utf-8") as file:
        table = file.read()
    i386 = re.search(r"^linux-i386 .*$", table, re.M).group(0)
    cases = [
        ("the table", table, None),
        ("a row short of a cell", table.replace(i386, i386.rsplit(None, 1)[0]), "linux-i386 has [0-9]+ cells for"),
        ("a target named twice", table.replace(i386, i386 + "\n" + i386), "linux-i386 is named twice"),
    ]
    for what, text, refusal in cases:
        with tempfile.NamedTemporaryFile("w", suffix=".tsv") as wrong:
            wrong.write(text)
            wrong.flush()
            for reader, (status, said) in readers(wrong.name).items():
                good = (status == 0 and "x86_64-linux-gnu" in said) if refusal is None else \
                    (status != 0 and re.search(refusal, said) is not None)
                check(good, f"{reader}, {what}: {'read it' if refusal is None else 'refused it'}",
                      f"it did not; it said (status {status}): {said.strip()[:400]}")
    with tempfile.TemporaryDirectory() as directory:
        compiler_rows(directory)
    return summary("targets.tsv's readers")


if __name__ == "__main__":
    sys.exit(main())
