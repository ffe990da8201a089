"""The one reader of what the README states that the checks hold to what
the program, the packages and the engines show: each fact by its name, read
from its own sentence, so that a sentence reworded fails here, by name,
rather than in a check far away, and so that the list below is the list of
the README's load-bearing sentences.

One whitespace rule for every fact: the README as a reader sees it, the
marks beside its commands (<!-- tested-by=NAME -->) left out and every run
of spaces and line breaks made one space. A fact's pattern is written for
that text, and its groups are what the fact gives; a fact that is a
sentence alone (no group) gives the sentence.

    readme_blocks.py fact NAME [FILE]   # the fact's values, one match a line, space-separated
"""
import re
from collections import namedtuple

# many: every match (a table's rows), else the first, which must be there.
Fact = namedtuple("Fact", "name pattern many reader")

FACTS = [
    Fact("package-paths", r"`(/usr/(?:bin|share/doc/cpu-heartbeat|share/man)\b[^`]*)`", True,
         "check-debian: the .deb holds the folders the README names"),
    Fact("libc", r"needs the C library ([0-9.]+) or newer", False,
         "check-debian: the .deb's Depends on libc6"),
    Fact("exact-bytes", r"`([^`]+)` once, then `([^`]+)`, each with the system's line end: (CR LF|LF) on Linux "
         r"\((\d+) and (\d+) bytes\), (CR LF|LF) on Windows \((\d+) and (\d+)\)", False,
         "readme_examples: the first lines' bytes, native and under wine"),
    Fact("clock-rate", r"so lines a second read as the core's clock rate in MHz: ([\d,]+) lines a second is a core "
         r"counting at ([\d.]+) GHz", False, "readme_examples: lines a second read as MHz"),
    Fact("signal-statuses", r"\| [^|]*\((SIG[A-Z]+)\)[^|]* \| (\d+) \|", True,
         "readme_examples: the table against the manual page and bash"),
    Fact("control-c-status", r"with the status (STATUS_\w+), (0x[0-9A-Fa-f]+), which cmd's `%ERRORLEVEL%` and "
         r"PowerShell's `\$LASTEXITCODE` show as (-?\d+)", False, "readme_examples: against the Windows headers"),
    Fact("tarball-removals", r"- Static tarball: `([^`]+)` or `([^`]+)`, whichever you installed", False,
         "readme_examples: the tarball's uninstall lines, run"),
    Fact("start-affinity-cpu", r"on the (\w+) CPU alone", False, "readme_windows_lines: start /affinity's mask"),
    Fact("affinity-masks", r"`([0-9A-Fa-f]+)` (?:is )?the (\w+) CPU\b|, `([0-9A-Fa-f]+)` the (\w+)\b", True,
         "readme_windows_lines: each mask the README reads out"),
    Fact("signature-statuses", r"Its `Status` is `(\w+)` for a signature Windows trusts, `(\w+)` for an exe changed "
         r"after it was signed, `(\w+)` for a signer whose authority Windows does not trust \(its `(\w+)` says why\) "
         r"and `(\w+)` for an unsigned exe", False,
         "readme_windows_lines: Get-AuthenticodeSignature's statuses and properties"),
    Fact("image-user", r"It runs as user and group (\d+)", False, "check-image: the image's user, inspected"),
    Fact("docker-stop-status", r"`docker stop`, at once \(status (\d+)\)", False, "check-image: each engine's stop"),
    Fact("kill-int-status", r"`docker kill --signal INT` gives (\d+)", False, "check-image: kill --signal INT"),
    Fact("kill-hup-status", r"`--signal HUP` (\d+)", False, "check-image: kill --signal HUP"),
    Fact("plain-kill-status", r"a plain `podman kill` or `docker kill` sends SIGKILL \((\d+)\)", False,
         "check-image: plain kill"),
    Fact("podman-reader-gone", r"Podman itself ends by the broken pipe, with status (\d+) \(its SIGPIPE\) or (\d+)",
         False, "check-image: podman run | head -n 3"),
    Fact("sigkill-status", r"end in SIGKILL \((\d+)\)", False, "readme_examples: SIGKILL's status in bash"),
    Fact("docker-log-growth", r"JSON record of about (\d+) bytes\. Measured here \(about ([\d,]+) lines a second\), "
         r"the log of one container grew by ([\d.]+) ([kKMGT]B) a second: about ([\d.]+) ([kKMGT]B) an hour", False,
         "check-image: Docker's json-file records, and the figures agree"),
    Fact("podman-log-growth", r"k8s-file, keeps each line as a record of about (\d+) bytes: at about ([\d,]+) lines a "
         r"second it grew by ([\d.]+) ([kKMGT]B) a second, about ([\d.]+) ([kKMGT]B) an hour", False,
         "check-image: Podman's k8s-file records, and the figures agree"),
    Fact("journal-growth", r"an entry of about (\d+) bytes a line: at about ([\d,]+) lines a second it grew by "
         r"([\d.]+) ([kKMGT]B) a second, about ([\d.]+) ([kKMGT]B) an hour", False,
         "check-image: the figures agree"),
    Fact("pod-stop-status", r"Stopping the pod ends the program at once, with status (\d+)", False,
         "check-image: podman pod stop"),
    Fact("kube-stop-timeout", r"`StopTimeout`, as Podman's inspect shows it, at Podman's default, (\d+) s", False,
         "check-image: the played pod's container, inspected"),
    Fact("kubernetes-figures", r"`([\w.-]+\.yaml)` is a Deployment of (\w+) pods? with requests and limits of (\w+) "
         r"CPUs? and (\d+) MiB of memory, a (\d+) s grace period", False, "check_kubernetes: the manifest's"),
    Fact("compose-copies", r"docker compose up -d # (\w+) copies", False,
         "check-image: the copies docker compose up -d runs, counted"),
    Fact("compose-scale", r"With `--scale (\w+)=(\d+)` after `up -d` it runs (\w+)\b", False,
         "check-image: that scale line, run, and its copies counted"),
    Fact("swarm-replicas", r"docker stack deploy -c compose\.yaml \w+ # the service \w+, (\w+) replicas", False,
         "check-image: the copies the stack runs, counted"),
    Fact("swarm-network", r"ignores `network_mode` and `security_opt` \(it says so at deploy\): there the copies "
         r"join the stack's own network", False, "check-image: Swarm's copies, on the stack's network"),
    Fact("plain-http-registry", r"`--dest-tls-verify=false` after `skopeo copy`", False,
         "check-image: the push to its registry on 127.0.0.1"),
]
BY_NAME = {fact.name: fact for fact in FACTS}


class Missing(SystemExit):
    """A fact the README no longer states; uncaught, it ends the program with
    its message and status 1."""


def prose(text):
    """The README as every fact is read from: see the docstring above."""
    return " ".join(re.sub(r"<!--\s*tested-by=[^>]*-->", "", text).split())


def matches(text, name):
    """Each match of the fact, as its groups (the sentence, for a fact of no
    group); none where the README no longer states it."""
    if name not in BY_NAME:
        raise Missing(f"no README fact is named {name!r} (facts: {', '.join(BY_NAME)})")
    found = []
    for match in re.finditer(BY_NAME[name].pattern, prose(text)):
        groups = tuple(group for group in match.groups() if group is not None)
        found.append(groups or (match.group(0),))
        if not BY_NAME[name].many:
            break
    return found


def fact(text, name):
    """The fact's values (its first match's groups; every match's, for a fact
    of many), or Missing."""
    found = matches(text, name)
    if not found:
        raise Missing(f"README.md no longer states the fact {name} (/{BY_NAME[name].pattern}/, "
                      f"read by {BY_NAME[name].reader})")
    return found if BY_NAME[name].many else found[0]


def missing(text):
    """The facts the README no longer states, each as a failure."""
    return [f"README.md no longer states the fact {fact.name}, read by {fact.reader}: /{fact.pattern}/"
            for fact in FACTS if not matches(text, fact.name)]


def plantings(text):
    """The README made wrong for each fact, its sentence's words taken out of
    the file (as a reword would): (what, the text made so)."""
    made = []
    for fact in FACTS:
        wrong = text
        for match in list(re.finditer(fact.pattern, prose(text)))[:None if fact.many else 1]:
            # The same words in the file, across its line breaks and marks.
            words = re.escape(match.group(0)).replace(r"\ ", r"\s+").replace("`", "`(?:<!--[^>]*-->)?")
            wrong = re.sub(words, "", wrong, count=1)
        if wrong != text:
            made.append((f"README.md without the fact {fact.name}", wrong))
    return made


def main(arguments):
    if len(arguments) not in (1, 2):
        raise Missing(__doc__.split("\n\n")[-1])
    with open(arguments[1] if len(arguments) == 2 else "README.md", encoding="utf-8") as file:
        values = fact(file.read(), arguments[0])
    print("\n".join(" ".join(match) for match in values) if BY_NAME[arguments[0]].many else " ".join(values))
    return 0
