"""docs/development.md's table of targets, and the README's lists of CPUs,
say what targets.tsv says (ctest: docs_targets; its wrong tables,
docs_targets_refuse_wrong_tables).

Each row of targets.tsv must appear in the table under "## Targets", with
the same .deb, codename, image platform and runner, and the table must hold
no other target. The README's table of Linux CPUs (its fact linux-cpus,
scripts/readme.py) holds three lists (README_LISTS): the Linux CPUs of
the tarballs, the .deb architectures, and the image's platforms. Each must
be targets.tsv's, no more and no fewer. The check is itself checked: it is
given copies of the docs whose table lacks a row, has one more, or differs
in a cell, and of the README whose lists lack a CPU or name one more, and
must refuse each, naming the target or the list.
"""
import re

import pytest

from machinery import ROOT, readme, targets

TSV, DOCS, README = ROOT / "targets.tsv", ROOT / "docs" / "development.md", ROOT / "README.md"

# The table's columns, as targets.tsv names them.
COLUMNS = ("deb", "codename", "oci", "runs")


def documented(text):
    rows, under = {}, False
    for line in text.splitlines(keepends=True):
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


def readme_lists(text):
    """Each list's name and the names it holds, or None where the README has
    no table of them."""
    rows = readme.matches(text, "linux-cpus")
    for name, read, _ in README_LISTS:
        yield name, read(rows) if rows else None


def differences(docs_text, readme_text):
    """Each target whose row the docs' table does not give as targets.tsv
    does, and each README list that is not targets.tsv's, as a failure that
    names it."""
    rows = targets.rows(TSV)
    want = {row["target"]: tuple(row[column] for column in COLUMNS) for row in rows}
    have = documented(docs_text)
    found = [f"{target}: targets.tsv has {want.get(target)}, the docs {have.get(target)}"
             for target in sorted(set(want) | set(have)) if want.get(target) != have.get(target)]
    for (name, listed), (*_, wanted) in zip(readme_lists(readme_text), README_LISTS):
        wanted = wanted(rows)
        if listed != wanted:
            found.append(f"{name}: " + ("not found where it stands" if listed is None else
                                        f"README.md lacks {', '.join(sorted(wanted - listed)) or 'none'} and also "
                                        f"names {', '.join(sorted(listed - wanted)) or 'none'}"))
    return found


def wrong_tables():
    """Each wrong copy of the docs or the README: what is wrong, the docs'
    text, the README's, and the target or list the check must name."""
    text, readme_text = (path.read_text(encoding="utf-8") for path in (DOCS, README))
    names = [row["target"] for row in targets.rows(TSV)]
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
    start, end = readme.read(readme_text, "linux-cpus")[0][1][0]
    cells = [cell.strip() for cell in readme_text[start:end].strip("|").split("|")]
    for at, (name, *_) in enumerate(README_LISTS):
        shorter = cells[:at] + ["none"] + cells[at + 1:]
        shorter = readme_text[:start] + (readme_text[end + 1:] if at == 0 else table_row(shorter) + readme_text[end:])
        yield f"{name} without its first", text, shorter, name
        # A CPU one letter off the first row's, which no row can be named.
        cpu = cells[0].strip("`") + "x"
        extra = [f"`{cpu}`", "Debian 12" if at == 1 else "none", f"`linux/{cpu}`" if at == 2 else "none"]
        yield f"{name} with one more", text, readme_text[:start] + table_row(extra) + "\n" + readme_text[start:], name


def table_row(cells):
    return "| " + " | ".join(cells) + " |"


def test_targets_tsv_names_targets():
    assert targets.rows(TSV)


PARTS = sorted({row["target"] for row in targets.rows(TSV)} | set(documented(DOCS.read_text(encoding="utf-8")))) + [
    name for name, *_ in README_LISTS]


@pytest.mark.parametrize("part", PARTS)
def test_docs_say_what_targets_tsv_says(part):
    """Each target's row of the docs' table, and each list of the README."""
    found = differences(DOCS.read_text(encoding="utf-8"), README.read_text(encoding="utf-8"))
    assert not [failure for failure in found if failure.startswith(f"{part}: ")]


WRONG = list(wrong_tables())


@pytest.mark.parametrize("what, docs_text, readme_text, named", WRONG, ids=[row[0] for row in WRONG])
def test_wrong_table_refused(what, docs_text, readme_text, named):
    found = differences(docs_text, readme_text)
    assert any(failure.startswith(f"{named}: ") for failure in found), f"it says {found}, naming no {named}"
    print(found)
