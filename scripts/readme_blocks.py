#!/usr/bin/env python3
"""The one reader of the commands the docs give that the suite runs or
checks, each marked with the tests that take it:
  - a Markdown code block on its fence, after the language word (```sh
    tested-by=check-debian, or tested-by=A,B); a block that shows output, not
    commands, says so by its language, ```text;
  - a command in a sentence of a developer's document (SENTENCE_MARKS) by an
    HTML comment right after it, which a rendered page does not show:
    `man heartbeat`<!-- tested-by=NAME -->; a user's document marks blocks
    alone;
  - an example of the manual page (EXAMPLES, each .TP's .B line) by a
    comment line right above its .B line: .\" tested-by=NAME.

    readme_blocks.py README.md NAME [--block N]  # NAME's blocks' lines, or its Nth block's
    readme_blocks.py --commands FILE NAME        # NAME's commands in sentences or the manual page
    readme_blocks.py --check FILE...             # every mark known, every name marked, every command marked,
                                                 # and README.md's every fact found
    readme_blocks.py fact NAME [FILE]            # a fact README.md states (readme_facts.py), by its name

FILE may be -, standard input (README.md, for NAME's blocks). A mark of a test
not in TESTS, a test with nothing marked, or a command left unmarked fails,
so that a command cannot silently leave its test, or come in with none. A
command in a sentence is one whose first word, past NAME=value settings and
sudo, is a path (scripts/bench) or one of PROGRAMS, given at least one
word more; one in a sentence that repeats the start of a marked line (`docker load`, or
`skopeo copy ... docker-daemon:`, ... standing for any words and a word in
capitals for any one) names that line, and is taken with it.
"""
import os
import re
import sys
from collections import namedtuple

import checks
import readme_facts

# The tests and scripts that read README blocks, by their ctest or file names.
TESTS = ("readme_posix_examples", "readme_cmd_examples", "readme_windows_lines",
         "check-fresh-machine", "check-debian", "package-debian", "check-image", "docs_commands",
         "apt-repository")

# The programs whose command lines the docs give a user or a developer.
PROGRAMS = ("heartbeat", "heartbeat.exe", "man", "apt", "apt-get", "dpkg-source", "dpkg-buildpackage", "tar",
            "install", "rm", "sha256sum", "certutil", "Expand-Archive", "Get-AuthenticodeSignature", "podman", "docker",
            "skopeo", "kubectl", "unshare", "cmake", "ctest", "taskset", "dpkg", "pgrep", "systemctl", "systemd-run",
            "systemd-analyze", "pkill", "tasklist", "taskkill", "gpg", "gpgv")

# The developer's documents, whose sentences may carry a command marked
# beside it; a user's (the README and the documents beside it) marks its
# commands in blocks alone, where a reader sees each as one.
SENTENCE_MARKS = ("docs/development.md", "docs/benchmark.md")

Block = namedtuple("Block", "language names lines")
# A command in a sentence or the manual page, where it is (file, line) and
# as a reader types it.
Command = namedtuple("Command", "file line names text")


class Unmarked(SystemExit):
    """A README that does not mark its blocks as the tests need; uncaught,
    it ends the program with its message and status 1."""


def all_blocks(text, where="README.md"):
    """Every code block, in order."""
    blocks = []
    for fence in re.finditer(r"(?m)^```(.*)\n((?:.*\n)*?)```$", text):
        words = fence.group(1).split()
        language = words.pop(0) if words and "=" not in words[0] else ""
        names = marked_names(words)
        wrong = [word for word in words if not word.startswith("tested-by=")] + [n for n in names if n not in TESTS]
        if wrong:
            raise Unmarked(f"{where} line {text.count(chr(10), 0, fence.start()) + 1}: the fence's {wrong[0]!r} "
                           f"is neither its language nor tested-by= one of {', '.join(TESTS)}")
        blocks.append(Block(language, names, fence.group(2).splitlines()))
    return blocks


def marked_names(words):
    """The test names of a mark's words (tested-by=A,B)."""
    return [name for word in words if word.startswith("tested-by=") for name in word[len("tested-by="):].split(",")
            if name]


def blocks(text, name):
    """The blocks marked for the test name, in order: at least one."""
    found = [block for block in all_blocks(text) if name in block.names]
    if name not in TESTS or not found:
        raise Unmarked(f"README.md marks no block tested-by={name} (tests: {', '.join(TESTS)})")
    return found


def lines(text, name):
    return [line for block in blocks(text, name) for line in block.lines]


def is_manual(where):
    return bool(re.search(r"\.[1-9](\.in)?$", where))  # a manual page, or the one it is made from


def is_command(text):
    """Whether a span of a sentence is a command: see the docstring above."""
    words = text.split()
    while words and re.fullmatch(r"[A-Z][A-Z0-9_]*=\S*", words[0]):
        words.pop(0)
    if words[:1] == ["sudo"]:
        words.pop(0)
    return len(words) >= 2 and (words[0] in PROGRAMS or bool(re.fullmatch(r"\.?[\w.-]*[/\\][\w./\\-]+", words[0])))


MARK = re.compile(r"tested-by=\S*")
INLINE_MARK = re.compile(r"<!--\s*(tested-by=\S*)\s*-->")


def sentence_commands(text, where):
    """The commands of a Markdown file's sentences, marked or not, in order;
    and the marks that follow no command, as failures."""
    prose = re.sub(r"(?m)^```.*\n(?:.*\n)*?```$", lambda fence: "\n" * fence.group(0).count("\n"), text)
    found, used = [], set()
    for span in re.finditer(r"`([^`\n]+(?:\n[^`\n]+)*)`(\s?<!--\s*(tested-by=\S*)\s*-->)?", prose):
        command = " ".join(span.group(1).split())
        names = marked_names([span.group(3)]) if span.group(3) else []
        if span.group(2):
            used.add(span.start(2) + span.group(2).index("<!--"))
        if names or is_command(command):
            found.append(Command(where, prose.count("\n", 0, span.start()) + 1, names, command))
    # A mark shown in a span (`<!-- tested-by=NAME -->`) is text, not a mark.
    unspanned = re.sub(r"`[^`\n]+(?:\n[^`\n]+)*`", lambda span: " " * len(span.group(0)), prose)
    astray = [f"{where} line {prose.count(chr(10), 0, mark.start()) + 1}: the mark {mark.group(1)!r} follows no "
              f"`command` right before it" for mark in INLINE_MARK.finditer(unspanned) if mark.start() not in used]
    return found, astray


def manual_commands(text, where):
    """The manual page's examples (each .TP's .B line in EXAMPLES), marked or
    not, in order, as a reader types them; and the marks above anything
    else, as failures."""
    found, astray, section, mark, item = [], [], None, None, False
    for number, line in enumerate(text.splitlines(), 1):
        if line.startswith(".SH "):
            section = line[4:].strip().strip('"')
        if line.startswith('.\\"') and MARK.search(line):
            if mark:
                astray.append(f"{where} line {mark[0]}: the mark {mark[1]!r} is above no example")
            mark = (number, MARK.search(line).group(0))
            continue
        if section == "EXAMPLES" and item and line.startswith(".B "):
            # A bare - is a hyphen to groff, which a UTF-8 terminal shows as
            # one and a reader who copies the line cannot run: \- is the
            # minus a command's options need.
            if re.search(r"(?<!\\)-", line[3:]):
                astray.append(f"{where} line {number}: {line[3:]!r} writes a bare '-', which the page shows as a "
                              "hyphen: write \\- for each")
            command = line[3:].replace("\\-", "-").replace("\\e", "\\").strip()
            found.append(Command(where, number, marked_names([mark[1]]) if mark else [], command))
            mark = None
        elif mark:
            astray.append(f"{where} line {mark[0]}: the mark {mark[1]!r} is above no example")
            mark = None
        item = line == ".TP"
    return found, astray


def all_commands(text, where):
    """The commands a file gives outside its code blocks, and the marks it
    places beside no command."""
    return manual_commands(text, where) if is_manual(where) else sentence_commands(text, where)


def commands(text, where, name):
    """The command texts marked for the test name, in order (maybe none)."""
    found, astray = all_commands(text, where)
    wrong = [n for command in found for n in command.names if n not in TESTS]
    if astray or wrong:
        raise Unmarked(astray[0] if astray else f"{where}: a command is marked tested-by={wrong[0]}, which is "
                       f"none of {', '.join(TESTS)}")
    return [command.text for command in found if name in command.names]


def names_a_line(text, lines):
    """Whether a command in a sentence repeats the start of one of lines
    (... for any words, a word in capitals for any one)."""
    pattern = r"\s+".join(".*" if word == "..." else r"\S+" if re.fullmatch(r"[A-Z]+", word) else re.escape(word)
                          for word in text.split())
    return any(re.match(pattern, line) for line in lines)


def fact_documents(where):
    """The document of readme_facts.py that the file is, if any (README.md,
    or one beside it in docs/)."""
    return [document for document in {fact.document for fact in readme_facts.FACTS}
            if os.path.normpath(where).endswith(os.path.normpath(document))]


def check(texts):
    """What is wrong with the marks of the files (a map from file to text), as
    a list."""
    problems, marked, lines_marked, unmarked = [], set(), [], []
    for where, text in texts.items():
        try:
            if not is_manual(where):
                for block in all_blocks(text, where):
                    marked.update(block.names)
                    lines_marked += [line.split("  #")[0].strip() for line in block.lines if block.names]
                    # A comment's `or: COMMAND` is one more line (docs_commands takes it so).
                    lines_marked += [line.split("# or: ", 1)[1].strip() for line in block.lines
                                     if block.names and "# or: " in line]
                    if not block.names and block.language != "text":
                        problems.append(f"{where}: a code block that no test takes and that does not say it shows "
                                        f"output (```text): {(block.lines or [''])[0]}")
            found, astray = all_commands(text, where)
        except Unmarked as problem:
            problems.append(str(problem))
            continue
        problems += astray
        if not is_manual(where) and not where.endswith(SENTENCE_MARKS):
            problems += [f"{where} line {command.line}: {command.text!r} is marked in a sentence: put it in a code "
                         f"block marked on its fence (```sh tested-by=NAME)" for command in found if command.names]
        for command in found:
            wrong = [name for name in command.names if name not in TESTS]
            if wrong:
                problems.append(f"{where} line {command.line}: {command.text!r} is marked tested-by={wrong[0]}, "
                                f"which is none of {', '.join(TESTS)}")
            marked.update(command.names)
            lines_marked += [command.text] if command.names else []
            unmarked += [command] if not command.names else []
    for command in unmarked:
        if is_manual(command.file) or not names_a_line(command.text, lines_marked):
            problems.append(f"{command.file} line {command.line}: {command.text!r}, a command that no test takes: "
                            f"mark it <!-- tested-by=NAME --> (.\\\" tested-by=NAME above it in a manual page)")
    facts = [problem for where, text in texts.items() for document in fact_documents(where)
             for problem in readme_facts.missing(text, document)]
    return problems + facts + [f"{', '.join(texts)} mark nothing tested-by={name}" for name in TESTS
                               if name not in marked]


# What the check must fail, each made from the files by planting it: a
# command, a block and an example that no test takes, and marks that no test
# reads. (file kind, what is wrong, the text before which it is planted, what
# is planted.)
PLANTED = [
    ("markdown", "an unmarked command", "\n## ", "\nRun `scripts/bench --rounds 3` first.\n"),
    ("markdown", "an unmarked block", "\n## ", "\n```sh\nheartbeat | head -n 2\n```\n"),
    ("markdown", "a mark of a test that does not read it", "\n## ",
     "\nRun `scripts/bench --rounds 3`<!-- tested-by=nobody --> first.\n"),
    ("markdown", "a mark beside no command", "\n## ", "\nRun it first.<!-- tested-by=docs_commands -->\n"),
    ("markdown", "a command marked in a sentence of the README", "\n## Use\n",
     "\nOr `heartbeat | head -n 4`<!-- tested-by=readme_posix_examples -->.\n"),
    ("manual", "an unmarked example", "\n.SH SEE ALSO", "\n.TP\n.B heartbeat > /dev/null\nA load.\n"),
    ("manual", "a mark above no example", "\n.SH SEE ALSO", '\n.\\" tested-by=readme_posix_examples\n'),
    ("manual", "an example with one dash of its two left bare", "\n.SH SEE ALSO",
     '\n.TP\n.\\" tested-by=readme_posix_examples\n.B heartbeat | pv \\-l -i 1 > /dev/null\nIts line rate.\n'),
]


def plantings(texts):
    """Each way of making the files wrong that the check must fail: (what,
    the files made so)."""
    made = []
    for name in TESTS:
        mark = rf'(?m)((?:^```\S*[ \t]+|<!--\s*|^\.\\"\s*)tested-by=(?:\S*?,)?){re.escape(name)}(?=[,\s]|$)'
        made += [(f"{where} without its marks {name}", {**texts, where: re.sub(mark, r"\1", text)})
                 for where, text in texts.items() if re.search(mark, text)]
    for kind, what, before, planted in PLANTED:
        where = next((where for where, text in texts.items() if is_manual(where) == (kind == "manual")
                      and before in text), None)
        if where:
            made.append((f"{where} with {what}", {**texts, where: texts[where].replace(before, planted + before, 1)}))
    for where, text in texts.items():
        for document in fact_documents(where):
            made += [(what, {**texts, where: wrong}) for what, wrong in readme_facts.plantings(text, document)]
    return made


def main(arguments):
    if len(arguments) >= 2 and arguments[0] == "--check":
        texts = {path: open(path, encoding="utf-8").read() for path in arguments[1:]}
        # The check itself must fail the files made wrong.
        if checks.check_failures(check(texts), f"every command of {', '.join(texts)} is marked, and "
                                 f"{', '.join(TESTS)} each take some"):
            for what, made in plantings(texts):
                failed = check(made)
                checks.check(failed, f"it fails {what}: {failed[0]}" if failed else f"it fails {what}",
                             "the check passes it")
        return checks.summary("the marks of the commands")
    if arguments[:1] == ["fact"]:
        return readme_facts.main(arguments[1:])
    if len(arguments) == 3 and arguments[0] == "--commands":
        path, name = arguments[1:]
        text = open(0 if path == "-" else path, encoding="utf-8").read()
        print("\n".join(commands(text, path, name)))
        return 0
    if len(arguments) not in (2, 4) or arguments[2:3] not in ([], ["--block"]):
        sys.exit(__doc__.split("\n\n")[1])
    path, name = arguments[:2]
    found = blocks(open(0 if path == "-" else path, encoding="utf-8").read(), name)
    if len(arguments) == 4:
        if not arguments[3].isdigit() or not 1 <= int(arguments[3]) <= len(found):
            raise Unmarked(f"README.md marks {len(found)} blocks tested-by={name}, not {arguments[3]}")
        found = [found[int(arguments[3]) - 1]]
    print("\n".join(line for block in found for line in block.lines))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
