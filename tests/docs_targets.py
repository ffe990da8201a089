#!/usr/bin/python3
"""docs/development.md's table of targets says what targets.tsv says.

    docs_targets.py targets.tsv docs/development.md
    docs_targets.py --wrong-tables targets.tsv docs/development.md

Each row of targets.tsv must appear in the table under "## Targets", with
the same .deb, codename, image platform and runner, and the table must hold
no other target. With --wrong-tables the check is itself checked: it is
given copies of the docs whose table lacks a row, has one more, or differs
in a cell, and must refuse each, naming the target.
"""
import os
import subprocess
import sys
import tempfile

import targets
from checks import check, summary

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
    check(want, f"{tsv} names targets")
    for target in sorted(set(want) | set(have)):
        check(want.get(target) == have.get(target), f"{target}: the same in {tsv} and {docs}",
              f"targets.tsv has {want.get(target)}, the docs {have.get(target)}")
    return summary("the docs' targets")


def wrong_tables(tsv, docs):
    """Each wrong copy of the docs: what is wrong, the docs' text, and the
    target the check must name."""
    text = open(docs, encoding="utf-8").read()
    names = [row["target"] for row in targets.rows(tsv)]
    first, last = (next(line for line in text.splitlines(keepends=True) if line.startswith(f"| `{name}` |"))
                   for name in (names[0], names[-1]))
    cells = first.split("|")
    yield f"the table without {names[0]}'s row", text.replace(first, "", 1), names[0]
    yield "a row the table has and targets.tsv lacks", \
        text.replace(last, last + last.replace("`", "`extra-", 1), 1), "extra-" + names[-1]
    cells[-2] = " stand-in "
    yield f"{names[0]}'s runner another", text.replace(first, "|".join(cells), 1), names[0]


def check_wrong_tables(tsv, docs):
    with tempfile.TemporaryDirectory(prefix="heartbeat-wrong-table-") as work:
        for what, text, target in [("the docs as they are", open(docs, encoding="utf-8").read(), None),
                                   *wrong_tables(tsv, docs)]:
            wrong = os.path.join(work, "development.md")
            with open(wrong, "w", encoding="utf-8") as file:
                file.write(text)
            # The check as the suite runs it, its tally its own.
            run = subprocess.run([sys.executable, os.path.abspath(__file__), tsv, wrong], capture_output=True,
                                 text=True)
            said = run.stdout + run.stderr
            named = target is None or any(line.startswith(f"FAILED: {target}: ") for line in said.splitlines())
            good = (run.returncode == 0) == (target is None) and named
            must = "passed" if target is None else f"refused, naming {target}"
            check(good, f"{what}: {must}", f"it was not; it said:\n{said}")
    return summary("wrong tables")


if __name__ == "__main__":
    if sys.argv[1:2] == ["--wrong-tables"]:
        sys.exit(check_wrong_tables(*sys.argv[2:]))
    sys.exit(main(*sys.argv[1:]))
