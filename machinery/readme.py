"""The README's marked blocks and its facts: the one reader of the commands
the docs give that the suite runs or checks, and of what they state that
the checks hold to what the program, the packages and the engines show.

Commands, each marked with the tests that take it:
  - a Markdown code block on its fence, after the language word (```sh
    tested-by=check-debian, or tested-by=A,B); a block that shows output, not
    commands, says so by its language, ```text;
  - a command in a sentence of a developer's document (SENTENCE_MARKS) by an
    HTML comment right after it, which a rendered page does not show:
    `man heartbeat`<!-- tested-by=NAME -->; a user's document marks blocks
    alone;
  - an example of the manual page (EXAMPLES, each .TP's .B line) by a
    comment line right above its .B line: .\" tested-by=NAME.
A mark of a test not in TESTS, a test with nothing marked, or a command left
unmarked is a problem of check(), so that a command cannot silently leave its
test, or come in with none. A command in a sentence is one whose first word,
past NAME=value settings and sudo, is a path (scripts/bench) or one of
PROGRAMS, given at least one word more; one in a sentence that repeats the
start of a marked line (`docker load`, or `skopeo copy ... docker-daemon:`,
... standing for any words and a word in capitals for any one) names that
line, and is taken with it.

Facts, each by its name (FACTS), read where a reader sees it as one, never
from a sentence, so that the prose is free to reword and a figure changed
fails the check that reads it, by name. Each fact is stated in one document:
README.md, or one of the documents beside it that it leaves its reference to
(docs/containers.md, docs/clock.md). A fact is the row of a Markdown table (a
line `| cell | cell |`, under the header its table is known by) or a line of
the code blocks marked for a test; its pattern's groups are what it gives,
after the groups of its table's header. A fact of many gives one match a
row; one of several patterns gives their first rows' groups joined, in the
patterns' order.
"""
import os
import re
from collections import namedtuple
from pathlib import Path

from machinery import program
from machinery.run import Failure, fail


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


def all_blocks(text, where="README.md"):
    """Every code block, in order."""
    blocks = []
    for fence in re.finditer(r"(?m)^```(.*)\n((?:.*\n)*?)```$", text):
        words = fence.group(1).split()
        language = words.pop(0) if words and "=" not in words[0] else ""
        names = marked_names(words)
        wrong = [word for word in words if not word.startswith("tested-by=")] + [n for n in names if n not in TESTS]
        if wrong:
            fail(f"{where} line {text.count(chr(10), 0, fence.start()) + 1}: the fence's {wrong[0]!r} "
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
        fail(f"README.md marks no block tested-by={name} (tests: {', '.join(TESTS)})")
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
        fail(astray[0] if astray else f"{where}: a command is marked tested-by={wrong[0]}, which is "
                       f"none of {', '.join(TESTS)}")
    return [command.text for command in found if name in command.names]


def names_a_line(text, lines):
    """Whether a command in a sentence repeats the start of one of lines
    (... for any words, a word in capitals for any one)."""
    pattern = r"\s+".join(".*" if word == "..." else r"\S+" if re.fullmatch(r"[A-Z]+", word) else re.escape(word)
                          for word in text.split())
    return any(re.match(pattern, line) for line in lines)


def fact_documents(where):
    """The document of FACTS that the file is, if any (README.md,
    or one beside it in docs/)."""
    return [document for document in {fact.document for fact in FACTS}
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
        except Failure as problem:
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
             for problem in missing(text, document)]
    return problems + facts + [f"{', '.join(texts)} mark nothing tested-by={name}" for name in TESTS
                               if name not in marked]



# header: a pattern of its table's header row (or, for a fact read from
# blocks, "tested-by=NAME"); rows: the patterns of its rows or lines; many:
# every row of the first pattern, else one row each, which must be there.
Fact = namedtuple("Fact", "name header rows many reader document", defaults=("README.md",))

# The documents beside the README that state facts, by the folder of the
# source: the reference a user reads after it, shipped beside it.
CONTAINERS, CLOCK = "docs/containers.md", "docs/clock.md"

ENDINGS = r"\| ends it \| status \|"
FIGURES = r"\| what \| figure \|"
FACTS = [
    Fact("package-paths", r"\| it installs \| what it is \|",
         [r"\| `(/usr/(?:bin|share/doc/cpu-heartbeat|share/man)\b[^`]*)` \|"], True,
         "check-debian: the .deb holds the folders the README names"),
    Fact("linux-cpus", r"\| Linux CPU, `ARCH` \| its `\.deb`, for \| its image's platform \|",
         [r"\| `(\w+)` \| ([^|]*?) \| (?:`(linux/[\w/]+)`|(none)) \|"], True,
         "docs_targets: the Linux CPUs, their .debs and their image's platforms, against targets.tsv"),
    Fact("libc", FIGURES, [r"\| the C library it needs, at least \| ([0-9.]+) \|"], False,
         "check-debian: the .deb's Depends on libc6"),
    Fact("exact-bytes", r"\| line \| bytes on Linux \((CR LF|LF)\) \| bytes on Windows \((CR LF|LF)\) \|",
         [rf"\| `({re.escape(line)})` \| (\d+) \| (\d+) \|" for line in program.LINES], False,
         "readme_posix_examples and readme_cmd_examples: the first lines' bytes, native and under wine"),
    Fact("clock-rate", r"\| lines a second \| the core's clock \|", [r"\| ([\d,]+) \| ([\d.]+) GHz \|"], False,
         "readme_posix_examples: lines a second read as MHz", CLOCK),
    Fact("signal-statuses", r"\| ended by \| status in a POSIX shell \(`\$\?`\) \|",
         [r"\| [^|]*\((SIG[A-Z]+)\)[^|]* \| (\d+) \|"], True,
         "readme_posix_examples: the table against the manual page and bash"),
    Fact("control-c-status", r"\| ended on Windows by \| status \| as cmd and PowerShell show it \|",
         [r"\| [^|]* \| (STATUS_\w+), (0x[0-9A-Fa-f]+) \| (-?\d+) \|"], False,
         "readme_cmd_examples: against the Windows headers"),
    Fact("tarball-removals", "tested-by=readme_posix_examples",
         [r"((?:sudo )?rm \S*/bin/heartbeat(?: \S*/heartbeat\.1)?)$"],
         True, "readme_posix_examples: the tarball's uninstall lines, run"),
    Fact("affinity-masks", r"\| `start /affinity` mask \| CPU \|", [r"\| `([0-9A-Fa-f]+)` \| the (\w+) CPU alone \|"],
         True, "readme_windows_lines: the start line's mask, and each mask the README reads out"),
    Fact("signature-statuses", r"\| `(\w+)` \| what it means \|", [r"\| `(\w+)` \|[^|`]*(?:`(\w+)`[^|]*)?\|"], True,
         "readme_windows_lines: Get-AuthenticodeSignature's statuses and properties"),
    Fact("image-user", FIGURES, [r"\| the image's user and group \| (\d+)\b[^|]* \|"], False,
         "check-image: the image's user, inspected", CONTAINERS),
    Fact("docker-stop-status", ENDINGS, [r"\| `docker stop`[^|]* \| (\d+) \|"], False,
         "check-image: each engine's stop", CONTAINERS),
    Fact("kill-int-status", ENDINGS, [r"\| `docker kill --signal INT`[^|]* \| (\d+) \|"], False,
         "check-image: kill --signal INT", CONTAINERS),
    Fact("kill-hup-status", ENDINGS, [r"\| `docker kill --signal HUP`[^|]* \| (\d+) \|"], False,
         "check-image: kill --signal HUP", CONTAINERS),
    Fact("plain-kill-status", ENDINGS, [r"\| a plain `docker kill`[^|]* \| (\d+) \|"], False,
         "check-image: plain kill", CONTAINERS),
    Fact("podman-reader-gone", ENDINGS, [r"\| [^|]*`podman run`'s reader gone[^|]* \| (\d+) or (\d+) \|"], False,
         "check-image: podman run | head -n 3", CONTAINERS),
    Fact("sigkill-status", ENDINGS, [r"\| a stop with no init in front[^|]* \| (\d+) \|"], False,
         "readme_posix_examples: SIGKILL's status in bash", CONTAINERS),
    Fact("docker-log-growth", r"\| log \| a line's record \| lines a second \| a second \| an hour \|",
         [r"\| Docker's json-file \| (\d+) bytes \| ([\d,]+) \| ([\d.]+) ([kKMGT]B) \| ([\d.]+) ([kKMGT]B) \|"], False,
         "check-image: Docker's json-file records, and the figures agree", CONTAINERS),
    Fact("podman-log-growth", r"\| log \| a line's record \| lines a second \| a second \| an hour \|",
         [r"\| Podman's k8s-file \| (\d+) bytes \| ([\d,]+) \| ([\d.]+) ([kKMGT]B) \| ([\d.]+) ([kKMGT]B) \|"], False,
         "check-image: Podman's k8s-file records, and the figures agree", CONTAINERS),
    Fact("journal-growth", r"\| log \| a line's record \| lines a second \| a second \| an hour \|",
         [r"\| systemd's journal[^|]* \| (\d+) bytes \| ([\d,]+) \| ([\d.]+) ([kKMGT]B) \| ([\d.]+) ([kKMGT]B) \|"],
         False, "check-image: the figures agree", CONTAINERS),
    Fact("pod-stop-status", ENDINGS, [r"\| `podman pod stop`[^|]* \| (\d+) \|"], False,
         "check-image: podman pod stop", CONTAINERS),
    Fact("kube-stop-timeout", FIGURES, [r"\| the played container's `StopTimeout` in Podman 4\.3[^|]* \| (\d+) s \|"],
         False, "check-image: the played pod's container, inspected", CONTAINERS),
    Fact("kubernetes-figures", r"\| `([\w.-]+\.yaml)` \| figure \|",
         [r"\| pods \| (\w+) \|", r"\| CPUs[^|]* \| (\w+) \|", r"\| memory[^|]* \| (\d+) MiB \|",
          r"\| grace period[^|]* \| (\d+) s \|"], False, "test_kubernetes_schema: the manifest's", CONTAINERS),
    Fact("compose-copies", "tested-by=check-image", [r"docker compose up -d +# (\w+) copies"], False,
         "check-image: the copies docker compose up -d runs, counted", CONTAINERS),
    Fact("swarm-replicas", "tested-by=check-image",
         [r"docker stack deploy -c compose\.yaml \w+ +# the service \w+, (\w+) replicas"],
         False, "check-image: the copies the stack runs, counted", CONTAINERS),
    Fact("compose-scale", r"\| Compose and Swarm \| what they do \|",
         [r"\| `up -d --scale (\w+)=(\d+)` \| runs (\w+) copies \|"], False,
         "check-image: that scale line, run, and its copies counted", CONTAINERS),
    Fact("swarm-network", r"\| Compose and Swarm \| what they do \|",
         [r"\| a swarm, given `network_mode` \| ignores it \(it says so at deploy\): the copies join "
          r"(the stack's own network) \|"],
         False, "check-image: Swarm's copies, on the stack's network", CONTAINERS),
    Fact("plain-http-registry", FIGURES,
         [r"\| what `skopeo copy` needs for a registry on plain HTTP \| `(--dest-tls-verify=false)` \|"], False,
         "check-image: the push to its registry on 127.0.0.1", CONTAINERS),
]
BY_NAME = {fact.name: fact for fact in FACTS}


def tables(text):
    """Every Markdown table outside code blocks: (header, [(row, where)]),
    where is the row's span in the text."""
    found, table = [], None
    fenced = False
    for line in re.finditer(r"(?m)^.*$", text):
        row = line.group(0).rstrip("\r")
        fenced ^= row.startswith("```")
        if not fenced and row.startswith("|") and row.endswith("|"):
            if table is None:
                table = (row, [])
                found.append(table)
            elif not re.fullmatch(r"\|(\s*:?-+:?\s*\|)+", row):
                table[1].append((row, line.span()))
        else:
            table = None
    return found


def block_lines(text, name):
    """The lines of the code blocks marked for the test name: (line, where)."""
    found = []
    for fence in re.finditer(r"(?m)^```(.*)\n((?:.*\n)*?)```$", text):
        marks = [n for word in fence.group(1).split() if word.startswith("tested-by=")
                 for n in word[len("tested-by="):].split(",")]
        if name in marks:
            for line in re.finditer(r"(?m)^.*$", fence.group(2)):
                if line.group(0):
                    found.append((line.group(0), (fence.start(2) + line.start(), fence.start(2) + line.end())))
    return found


def read(text, name):
    """Each match of the fact as its groups, with the spans of the rows it
    came from: [(groups, spans)]; none where the README no longer states it."""
    if name not in BY_NAME:
        fail(f"no README fact is named {name!r} (facts: {', '.join(BY_NAME)})")
    fact = BY_NAME[name]
    if fact.header.startswith("tested-by="):
        sources = [((), block_lines(text, fact.header[len("tested-by="):]))]
    else:
        sources = [(re.match(fact.header, header).groups(), rows) for header, rows in tables(text)
                   if re.match(fact.header, header)]
    found = []
    for heading, rows in sources:
        if fact.many:
            found += [(heading + tuple(g for g in match.groups() if g is not None), [where])
                      for row, where in rows for match in [re.match(fact.rows[0], row)] if match]
            continue
        groups, spans = heading, []
        for pattern in fact.rows:
            match = next(((re.match(pattern, row), where) for row, where in rows if re.match(pattern, row)),
                         None)
            if not match:
                break
            groups += tuple(g for g in match[0].groups() if g is not None)
            spans.append(match[1])
        else:
            found.append((groups, spans))
            break
    return found


def matches(text, name):
    """Each match of the fact, as its groups; none where the README no
    longer states it."""
    return [groups for groups, _ in read(text, name)]


def fact(text, name):
    """The fact's values (its first match's groups; every match's, for a fact
    of many), or a Failure."""
    found = matches(text, name)
    if not found:
        stated = BY_NAME[name]
        fail(f"{stated.document} no longer states the fact {name} (a row /{stated.rows[0]}/ under "
                      f"/{stated.header}/, read by {stated.reader})")
    return found if BY_NAME[name].many else found[0]


def missing(text, document="README.md"):
    """The facts the document (README.md, or one beside it) no longer
    states, each as a failure."""
    return [f"{document} no longer states the fact {fact.name}, read by {fact.reader}: a row /{fact.rows[0]}/ "
            f"under /{fact.header}/" for fact in FACTS if fact.document == document and not matches(text, fact.name)]


def stated(source, name):
    """The fact's matches, read from its document in the source folder."""
    return matches((Path(source) / BY_NAME[name].document).read_text(encoding="utf-8"), name)
