"""The one reader of what the README states that the checks hold to what
the program, the packages and the engines show: each fact by its name, read
where a reader sees it as one, never from a sentence, so that the prose is
free to reword and a figure changed fails the check that reads it, by name.

Each fact is stated in one document: README.md, or one of the documents
beside it that it leaves its reference to (docs/containers.md,
docs/clock.md). A fact is the row of a Markdown table (a line `| cell | cell |`, under the
header its table is known by) or a line of the code blocks marked for a
test; its pattern's groups are what it gives, after the groups of its
table's header. A fact of many gives one match a row; one of several
patterns gives their first rows' groups joined, in the patterns' order.

    readme_blocks.py fact NAME [FILE]   # the fact's values, one match a line, space-separated
                                        # (FILE: the fact's document, from the source folder)
"""
import os
import re
from collections import namedtuple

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
         [r"\| `(Starting)` \| (\d+) \| (\d+) \|", r"\| `(Another million)` \| (\d+) \| (\d+) \|"], False,
         "readme_examples: the first lines' bytes, native and under wine"),
    Fact("clock-rate", r"\| lines a second \| the core's clock \|", [r"\| ([\d,]+) \| ([\d.]+) GHz \|"], False,
         "readme_examples: lines a second read as MHz", CLOCK),
    Fact("signal-statuses", r"\| ended by \| status in a POSIX shell \(`\$\?`\) \|",
         [r"\| [^|]*\((SIG[A-Z]+)\)[^|]* \| (\d+) \|"], True,
         "readme_examples: the table against the manual page and bash"),
    Fact("control-c-status", r"\| ended on Windows by \| status \| as cmd and PowerShell show it \|",
         [r"\| [^|]* \| (STATUS_\w+), (0x[0-9A-Fa-f]+) \| (-?\d+) \|"], False,
         "readme_examples: against the Windows headers"),
    Fact("tarball-removals", "tested-by=readme_posix_examples", [r"((?:sudo )?rm \S*/bin/heartbeat(?: \S*/heartbeat\.1)?)$"],
         True, "readme_examples: the tarball's uninstall lines, run"),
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
         "readme_examples: SIGKILL's status in bash", CONTAINERS),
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
          r"\| grace period[^|]* \| (\d+) s \|"], False, "check_kubernetes: the manifest's", CONTAINERS),
    Fact("compose-copies", "tested-by=check-image", [r"docker compose up -d +# (\w+) copies"], False,
         "check-image: the copies docker compose up -d runs, counted", CONTAINERS),
    Fact("swarm-replicas", "tested-by=check-image", [r"docker stack deploy -c compose\.yaml \w+ +# the service \w+, (\w+) replicas"],
         False, "check-image: the copies the stack runs, counted", CONTAINERS),
    Fact("compose-scale", r"\| Compose and Swarm \| what they do \|",
         [r"\| `up -d --scale (\w+)=(\d+)` \| runs (\w+) copies \|"], False,
         "check-image: that scale line, run, and its copies counted", CONTAINERS),
    Fact("swarm-network", r"\| Compose and Swarm \| what they do \|",
         [r"\| a swarm, given `network_mode` \| ignores it \(it says so at deploy\): the copies join (the stack's own network) \|"],
         False, "check-image: Swarm's copies, on the stack's network", CONTAINERS),
    Fact("plain-http-registry", FIGURES,
         [r"\| what `skopeo copy` needs for a registry on plain HTTP \| `(--dest-tls-verify=false)` \|"], False,
         "check-image: the push to its registry on 127.0.0.1", CONTAINERS),
]
BY_NAME = {fact.name: fact for fact in FACTS}


class Missing(SystemExit):
    """A fact the README no longer states; uncaught, it ends the program with
    its message and status 1."""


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
        raise Missing(f"no README fact is named {name!r} (facts: {', '.join(BY_NAME)})")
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
    of many), or Missing."""
    found = matches(text, name)
    if not found:
        stated = BY_NAME[name]
        raise Missing(f"{stated.document} no longer states the fact {name} (a row /{stated.rows[0]}/ under "
                      f"/{stated.header}/, read by {stated.reader})")
    return found if BY_NAME[name].many else found[0]


def missing(text, document="README.md"):
    """The facts the document (README.md, or one beside it) no longer
    states, each as a failure."""
    return [f"{document} no longer states the fact {fact.name}, read by {fact.reader}: a row /{fact.rows[0]}/ "
            f"under /{fact.header}/" for fact in FACTS if fact.document == document and not matches(text, fact.name)]


def plantings(text, document="README.md"):
    """The document made wrong for each fact it states, its rows taken out
    of the file: (what, the text made so)."""
    made = []
    for fact in (fact for fact in FACTS if fact.document == document):
        spans = sorted({span for _, where in read(text, fact.name) for span in where}, reverse=True)
        wrong = text
        for start, end in spans:
            wrong = wrong[:start] + wrong[end + 1:]
        if wrong != text:
            made.append((f"{document} without the fact {fact.name}", wrong))
    return made


def stated(source, name):
    """The fact's matches, read from its document in the source folder."""
    with open(os.path.join(source, BY_NAME[name].document), encoding="utf-8") as file:
        return matches(file.read(), name)


def main(arguments):
    if len(arguments) not in (1, 2):
        raise Missing(__doc__.split("\n\n")[-1])
    if arguments[0] not in BY_NAME:
        raise Missing(f"no README fact is named {arguments[0]!r} (facts: {', '.join(BY_NAME)})")
    with open(arguments[1] if len(arguments) == 2 else BY_NAME[arguments[0]].document, encoding="utf-8") as file:
        values = fact(file.read(), arguments[0])
    print("\n".join(" ".join(match) for match in values) if BY_NAME[arguments[0]].many else " ".join(values))
    return 0
