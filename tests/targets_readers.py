"""The three readers of targets.tsv (the scripts' target_columns in
scripts/lib.sh, cmake/toolchain.cmake, scripts/targets.py), given the table
and tables that are wrong: each must read the table alike, and refuse each
wrong one, naming what is wrong, where a reader that took it would hand a
target's cells to another column.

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
    return summary("targets.tsv's readers")


if __name__ == "__main__":
    sys.exit(main())
