#!/usr/bin/python3
"""docs/development.md's table of targets says what targets.tsv says.

    docs_targets.py targets.tsv docs/development.md

Each row of targets.tsv must appear in the table under "## Targets", with
the same .deb, codename, image platform and runner, and the table must hold
no other target.
"""
import os
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts"))
import targets  # noqa: E402

# The table's columns, as targets.tsv names them.
COLUMNS = ("deb", "codename", "oci", "runs")


def documented(path):
    rows, under = {}, False
    for line in open(path, encoding="utf-8"):
        if line.startswith("## "):
            under = line.strip() == "## Targets"
            continue
        cells = [cell.strip().strip("`") for cell in line.strip().strip("|").split("|")]
        if under and line.startswith("| `") and len(cells) == 1 + len(COLUMNS):
            rows[cells[0]] = tuple(cells[1:])
    return rows


def main(tsv, docs):
    want = {row["target"]: tuple(row[column] for column in COLUMNS) for row in targets.rows(tsv)}
    have = documented(docs)
    wrong = [f"{target}: targets.tsv has {want.get(target)}, the docs {have.get(target)}"
             for target in sorted(set(want) | set(have)) if want.get(target) != have.get(target)]
    for line in wrong:
        print(line)
    if not want:
        print(f"{tsv} names no target")
        return 1
    print(f"{len(want)} targets, the same in both" if not wrong else f"{len(wrong)} differ")
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
