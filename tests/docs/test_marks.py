"""Every command the README, the developer's docs and the manual page give
is marked with a test that takes it, every mark names such a test, each of
those tests has its lines, and every fact the documents state is found where
it stands (machinery/readme.py). The check is itself given the files made
wrong, each way planted, and must fail each, saying so (ctest:
readme_blocks)."""
import re

import pytest

from machinery import ROOT, readme

MARKED_DOCS = ("README.md", "docs/containers.md", "docs/service.md", "docs/clock.md", "docs/development.md",
               "docs/benchmark.md", "docs/heartbeat.1.in")
TEXTS = {where: (ROOT / where).read_text(encoding="utf-8") for where in MARKED_DOCS}

UNTAKEN = "a command that no test takes"
# What the check must fail, each made from the files by planting it: a
# command, a block and an example that no test takes, and marks that no test
# reads. (file kind, what is wrong, the text before which it is planted, what
# is planted, what the check says of it.)
PLANTED = [
    ("markdown", "an unmarked command", "\n## ", "\nRun `scripts/bench --rounds 3` first.\n",
     r"README\.md line \d+: 'scripts/bench --rounds 3', " + UNTAKEN),
    ("markdown", "an unmarked block", "\n## ", "\n```sh\nheartbeat | head -n 2\n```\n",
     r"README\.md: a code block that no test takes and that does not say it shows output \(```text\): "
     r"heartbeat \| head -n 2"),
    ("markdown", "a mark of a test that does not read it", "\n## ",
     "\nRun `scripts/bench --rounds 3`<!-- tested-by=nobody --> first.\n",
     r"'scripts/bench --rounds 3' is marked tested-by=nobody, which is none of readme_posix_examples, "),
    ("markdown", "a mark beside no command", "\n## ", "\nRun it first.<!-- tested-by=docs_commands -->\n",
     r"README\.md line \d+: the mark 'tested-by=docs_commands' follows no `command` right before it"),
    ("markdown", "a command marked in a sentence of the README", "\n## Use\n",
     "\nOr `heartbeat | head -n 4`<!-- tested-by=readme_posix_examples -->.\n",
     r"'heartbeat \| head -n 4' is marked in a sentence: put it in a code block marked on its fence"),
    ("manual", "an unmarked example", "\n.SH SEE ALSO", "\n.TP\n.B heartbeat > /dev/null\nA load.\n",
     r"heartbeat\.1\.in line \d+: 'heartbeat > /dev/null', " + UNTAKEN),
    ("manual", "a mark above no example", "\n.SH SEE ALSO", '\n.\\" tested-by=readme_posix_examples\n',
     r"heartbeat\.1\.in line \d+: the mark 'tested-by=readme_posix_examples' is above no example"),
    ("manual", "an example with one dash of its two left bare", "\n.SH SEE ALSO",
     '\n.TP\n.\\" tested-by=readme_posix_examples\n.B heartbeat | pv \\-l -i 1 > /dev/null\nIts line rate.\n',
     r"'heartbeat \| pv \\\\-l -i 1 > /dev/null' writes a bare '-', which the page shows as a hyphen"),
]


def unmarked(name):
    """The files with the marks of the test name taken out, one file at a
    time, and what the check says of them: the commands left untaken, or
    the test marked nowhere."""
    mark = rf'(?m)((?:^```\S*[ \t]+|<!--\s*|^\.\\"\s*)tested-by=(?:\S*?,)?){re.escape(name)}(?=[,\s]|$)'
    return [(f"{where} without its marks {name}", {**TEXTS, where: re.sub(mark, r"\1", text)},
             rf"{UNTAKEN}|a code block that no test takes|mark nothing tested-by={name}$")
            for where, text in TEXTS.items() if re.search(mark, text)]


def planted():
    made = []
    for kind, what, before, planting, said in PLANTED:
        where = next(where for where, text in TEXTS.items() if readme.is_manual(where) == (kind == "manual")
                     and before in text)
        made.append((f"{where} with {what}", {**TEXTS, where: TEXTS[where].replace(before, planting + before, 1)},
                     said))
    return made


def without_facts():
    """Each document made wrong for each fact it states, that fact's rows
    taken out of it."""
    made = []
    for where, text in TEXTS.items():
        for document in readme.fact_documents(where):
            for fact in (fact for fact in readme.FACTS if fact.document == document):
                wrong = text
                for start, end in sorted({span for _, spans in readme.read(text, fact.name) for span in spans},
                                         reverse=True):
                    wrong = wrong[:start] + wrong[end + 1:]
                made.append((f"{document} without the fact {fact.name}", {**TEXTS, where: wrong},
                             rf"^{re.escape(document)} no longer states the fact {fact.name}, read by "))
    return made


WRONG = [made for name in readme.TESTS for made in unmarked(name)] + planted() + without_facts()


def test_every_command_marked_and_every_fact_found():
    assert readme.check(TEXTS) == []


@pytest.mark.parametrize("what, texts, said", WRONG, ids=[what for what, *_ in WRONG])
def test_files_made_wrong_refused(what, texts, said):
    problems = readme.check(texts)
    assert any(re.search(said, problem) for problem in problems), f"it says {problems}, not /{said}/"
