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
import contextlib
import io
import os
import sys
import tempfile

import targets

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
    results = []
    with tempfile.TemporaryDirectory(prefix="heartbeat-wrong-table-") as work:
        for what, text, target in [("the docs as they are", open(docs, encoding="utf-8").read(), None),
                                   *wrong_tables(tsv, docs)]:
            wrong = os.path.join(work, "development.md")
            with open(wrong, "w", encoding="utf-8") as file:
                file.write(text)
            said = io.StringIO()
            with contextlib.redirect_stdout(said):
                status = main(tsv, wrong)
            named = target is None or any(line.startswith(target) for line in said.getvalue().splitlines())
            good = (status == 0) == (target is None) and named
            must = "passed" if target is None else f"refused, naming {target}"
            print(f"ok: {what}: {must}" if good else f"FAILED: {what}: not {must}; it said:\n{said.getvalue()}")
            results.append(good)
    print(f"wrong tables: {results.count(True)} as they should be, {results.count(False)} not")
    return 0 if len(results) > 1 and all(results) else 1


if __name__ == "__main__":
    if sys.argv[1:2] == ["--wrong-tables"]:
        sys.exit(check_wrong_tables(*sys.argv[2:]))
    sys.exit(main(*sys.argv[1:]))
