#!/usr/bin/python3
"""docs/development.md's table of targets, and the README's lists of CPUs,
say what targets.tsv says.

    docs_targets.py targets.tsv docs/development.md README.md
    docs_targets.py --wrong-tables targets.tsv docs/development.md README.md

Each row of targets.tsv must appear in the table under "## Targets", with
the same .deb, codename, image platform and runner, and the table must hold
no other target. The README's table of Linux CPUs (its fact linux-cpus,
scripts/readme_facts.py) holds three lists (README_LISTS): the Linux CPUs of
the tarballs, the .deb architectures, and the image's platforms. Each must
be targets.tsv's, no more and no fewer. With --wrong-tables the check is itself checked: it is
given copies of the docs whose table lacks a row, has one more, or differs
in a cell, and of the README whose lists lack a CPU or name one more, and
must refuse each, naming the target or the list.
"""
import re
import os
import subprocess
import sys
import tempfile

import readme_facts
from machinery import targets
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


def _platform(oci):
    """An image platform as the README's table gives it: arm64's one
    variant, v8, unsaid."""
    return re.sub(r"^linux/arm64/v8$", "linux/arm64", oci)


# The README's table of Linux CPUs (the fact linux-cpus): a row each, its
# CPU by Debian's name, the releases its .deb is for (or none), and its
# image's platform (or none). It holds three lists, a column each: their
# names, how each is read from the rows, and which they must be.
README_LISTS = [
    ("the Linux CPUs", lambda rows: {cpu for cpu, _, _ in rows},
     lambda rows: {row["target"].removeprefix("linux-") for row in rows if row["target"].startswith("linux-")}),
    ("the .deb architectures", lambda rows: {cpu for cpu, deb, _ in rows if deb != "none"},
     lambda rows: {row["deb"] for row in rows} - {"-"}),
    ("the image's platforms", lambda rows: {platform for _, _, platform in rows} - {"none"},
     lambda rows: {_platform(row["oci"]) for row in rows} - {"-"}),
]


def readme_lists(path):
    """Each list's name and the names it holds, or None where the README has
    no table of them."""
    rows = readme_facts.matches(open(path, encoding="utf-8").read(), "linux-cpus")
    for name, read, _ in README_LISTS:
        yield name, read(rows) if rows else None


def main(tsv, docs, readme):
    rows = targets.rows(tsv)
    want = {row["target"]: tuple(row[column] for column in COLUMNS) for row in rows}
    have = documented(docs)
    check(want, f"{tsv} names targets")
    for target in sorted(set(want) | set(have)):
        check(want.get(target) == have.get(target), f"{target}: the same in {tsv} and {docs}",
              f"targets.tsv has {want.get(target)}, the docs {have.get(target)}")
    for (name, found), (*_, wanted) in zip(readme_lists(readme), README_LISTS):
        wanted = wanted(rows)
        check(found == wanted, f"{name}: the same in {tsv} and {readme}",
              "not found where it stands" if found is None else
              f"{readme} lacks {', '.join(sorted(wanted - found)) or 'none'} and also names "
              f"{', '.join(sorted(found - wanted)) or 'none'}")
    return summary("the docs' targets")


def wrong_tables(tsv, docs, readme):
    """Each wrong copy of the docs or the README: what is wrong, the docs'
    text, the README's, and the target or list the check must name."""
    text, readme_text = (open(path, encoding="utf-8").read() for path in (docs, readme))
    names = [row["target"] for row in targets.rows(tsv)]
    first, last = (next(line for line in text.splitlines(keepends=True) if line.startswith(f"| `{name}` |"))
                   for name in (names[0], names[-1]))
    cells = first.split("|")
    yield f"the table without {names[0]}'s row", text.replace(first, "", 1), readme_text, names[0]
    yield "a row the table has and targets.tsv lacks", \
        text.replace(last, last + last.replace("`", "`extra-", 1), 1), readme_text, "extra-" + names[-1]
    cells[-2] = " stand-in "
    yield f"{names[0]}'s runner another", text.replace(first, "|".join(cells), 1), readme_text, names[0]
    # Each README list one CPU short (its cell of the first row made none, or
    # for the list of every CPU the row gone), and one longer (a row of a
    # CPU no target has, in that list and the list of every CPU).
    start, end = readme_facts.read(readme_text, "linux-cpus")[0][1][0]
    cells = [cell.strip() for cell in readme_text[start:end].strip("|").split("|")]
    for at, (name, *_) in enumerate(README_LISTS):
        shorter = cells[:at] + ["none"] + cells[at + 1:]
        shorter = readme_text[:start] + (readme_text[end + 1:] if at == 0 else table_row(shorter) + readme_text[end:])
        yield f"{name} without its first", text, shorter, name
        extra = ["`sparc64`", "Debian 12" if at == 1 else "none", "`linux/sparc64`" if at == 2 else "none"]
        yield f"{name} with one more", text, readme_text[:start] + table_row(extra) + "\n" + readme_text[start:], name


def table_row(cells):
    return "| " + " | ".join(cells) + " |"


def check_wrong_tables(tsv, docs, readme):
    as_they_are = [open(path, encoding="utf-8").read() for path in (docs, readme)]
    with tempfile.TemporaryDirectory(prefix="heartbeat-wrong-table-") as work:
        for what, text, readme_text, target in [("the docs as they are", *as_they_are, None),
                                                *wrong_tables(tsv, docs, readme)]:
            wrong, wrong_readme = os.path.join(work, "development.md"), os.path.join(work, "README.md")
            for path, content in ((wrong, text), (wrong_readme, readme_text)):
                with open(path, "w", encoding="utf-8") as file:
                    file.write(content)
            # The check as the suite runs it, its tally its own.
            run = subprocess.run([sys.executable, os.path.abspath(__file__), tsv, wrong, wrong_readme],
                                 capture_output=True, text=True)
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
