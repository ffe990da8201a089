"""The build's archive, as a packager and a user take it (the Debian package
is debian/'s, checked by scripts/check-debian):

  .tar.gz: its program, manual page, README, the documents beside it,
           LICENSE and the Kubernetes and Compose examples where they
           belong; the program has no dynamic loader and needs no library,
           is a static PIE wherever the toolchain links one, carries nothing
           of its build (binaries.carried_failures), is for its target,
           counts in a register with its passes laid out (loop_code), and
           writes its first lines when run (through the target's emulator,
           and an x86 one on its architecture's oldest CPU too); the manual
           page passes mandoc's and groff's checks unwarned and states the
           version.
  .zip:    heartbeat.exe, README.txt, the documents beside it (NAME.txt)
           and LICENSE.txt at the top of its folder, the text files with
           CR LF line ends; the exe as Windows shows and loads it, for its
           target, its loop, and its first lines under wine.

Every package carries the README's part for users alone, and its name and
folder the version. No compile line of the shipped programs tunes them to
the build machine's CPU. The build's own dynamic program, made with the
same flags, shows the stack protector.

What a check is given (a dict): archive, source, target, version, compiler,
program (the build's dynamic one, or None), compile_commands (or None),
emulator (the words that run the target's programs here), and folder, the
archive's top folder unpacked.
"""
import os
import tarfile
import tempfile
import zipfile
from pathlib import Path

from machinery import binaries, loop_code, program, shipped
from machinery.run import Failure, run


def windows(given):
    return given["target"].startswith("windows-")


def top(given):
    """The folder at the archive's top: the release it holds."""
    return f"cpu-heartbeat-{given['version']}-{given['target']}"


def wanted(given):
    """The files the archive must hold, by their paths in it."""
    if windows(given):
        return [f"{top(given)}/{name}" for name in ["heartbeat.exe", "README.txt", "LICENSE.txt"]
                + [f"{doc}.txt" for doc in shipped.USER_DOCS]]
    doc = f"{top(given)}/share/doc/heartbeat"
    return [f"{top(given)}/bin/heartbeat", f"{top(given)}/share/man/man1/heartbeat.1", f"{doc}/README.md",
            f"{doc}/LICENSE", f"{doc}/heartbeat.yaml", f"{doc}/compose.yaml"] + [
            f"{doc}/{name}.md" for name in shipped.USER_DOCS]


def names_in(path):
    """The paths the archive holds, folders without their slash."""
    if path.endswith(".zip"):
        with zipfile.ZipFile(path) as archive:
            return {name.rstrip("/") for name in archive.namelist()}
    with tarfile.open(path) as archive:
        return {name.rstrip("/") for name in archive.getnames()}


def unpack(given, into):
    """The archive unpacked into a folder: its top folder, once it holds
    every file it must; else a Failure naming each it lacks."""
    found = names_in(given["archive"])
    missing = [name for name in wanted(given) if name not in found]
    if missing:
        raise Failure(f"{given['archive']} holds {', '.join(wanted(given))}: "
                      + "; ".join(f"has no {name}" for name in missing))
    if windows(given):
        with zipfile.ZipFile(given["archive"]) as archive:
            archive.extractall(into)
    else:
        with tarfile.open(given["archive"]) as archive:
            archive.extractall(into)
    return os.path.join(into, top(given))


def text(given, name):
    with open(os.path.join(given["folder"], name), "rb") as file:
        return file.read().replace(b"\r\n", b"\n").decode("utf-8")


# --- Of either kind ----------------------------------------------------------


def its_name(given):
    """A user picks the file by its name: it names the release it holds."""
    name = top(given) + (".zip" if windows(given) else ".tar.gz")
    found = os.path.basename(given["archive"])
    return [] if found == name else [f"is named {found}, not {name}"]


def dynamic_program(given):
    """The program the archive holds is built from the same sources with
    the same flags as the build's dynamic one, whose imports show the stack
    protector where a static program's cannot."""
    return binaries.dynamic_hardening(given["program"])


def compile_lines(given):
    return binaries.compile_lines_failures(given["compile_commands"])


def readme_for_users(given, name):
    return [f"{os.path.basename(name)} {failure}" for failure in shipped.user_readme_failures(text(given, name))]


def licence_failures(given, name):
    with open(os.path.join(given["folder"], name), "rb") as file:
        data = file.read().replace(b"\r\n", b"\n")
    return [] if data == Path(given["source"], "LICENSE").read_bytes() else [f"{os.path.basename(name)} is not the project's LICENSE"]


def program_of(given):
    return os.path.join(given["folder"], "heartbeat.exe" if windows(given) else "bin/heartbeat")


def for_target(given):
    return binaries.target_failures(program_of(given), given["target"])


def its_loop(given):
    return loop_code.loop_failures(program_of(given))[0]


def first_lines(given):
    return program.first_lines_failures(given["emulator"] + [program_of(given)],
                                        "windows" if windows(given) else "linux", bool(given["emulator"]))


# --- The tarball -------------------------------------------------------------

PAGE = "share/man/man1/heartbeat.1"
LINTS = (["mandoc", "-Tlint"], ["groff", "-man", "-ww", "-z"])


def page_version(given):
    return shipped.man_page_version_failures(text(given, PAGE), given["version"])


def page_lint(lint):
    """The manual page as man shows it: the lint reports nothing."""
    def failures(given):
        report = run(lint + [os.path.join(given["folder"], PAGE)], check=False, capture=True, within=60)
        said = (report.stdout + report.stderr).strip()
        return [f"status {report.returncode}: {said}"] if report.returncode or said else []
    return failures


def static_program(given):
    return binaries.static_hardening(program_of(given), given["compiler"], given["source"])[0]


def on_the_oldest_cpu(given):
    """On the oldest CPU of the target's architecture, whatever CPU the
    program's header names."""
    return program.first_lines_failures(binaries.BASELINE_CPUS[given["target"]] + [program_of(given)], "linux", True)


# --- The zip -----------------------------------------------------------------

ZIP_TEXTS = ["README.txt", "LICENSE.txt"] + [f"{name}.txt" for name in shipped.USER_DOCS]


def nothing_deeper(given):
    """A Windows user finds the program and its text files at the top of
    the folder."""
    prefix = top(given) + "/"
    return [f"holds {name}" for name in sorted(names_in(given["archive"]))
            if name.startswith(prefix) and "/" in name[len(prefix):]]


def crlf(name):
    """Windows 7's Notepad shows a file with bare LF line ends as one line."""
    def failures(given):
        with open(os.path.join(given["folder"], name), "rb") as file:
            data = file.read()
        lines, ends = data.count(b"\n"), data.count(b"\r\n")
        return [] if lines and lines == ends else [f"{lines - ends} of its {lines} lines end in a bare LF, not CR LF"]
    return failures


def exe_facts(given):
    return binaries.exe_failures(program_of(given), given["version"])


def checks(given):
    """Each check the archive is given, as (what it holds to, its function of
    what it is given, which returns the failures found): those of its kind,
    and those that apply to this build."""
    name = "heartbeat.exe" if windows(given) else "bin/heartbeat"
    kind = "the zip" if windows(given) else "the tarball"
    found = [(f"its name carries version {given['version']}", its_name)]
    if windows(given):
        found += [(f"nothing in a folder below {top(given)}", nothing_deeper)]
        found += [(f"{name} has CR LF line ends", crlf(name)) for name in ZIP_TEXTS]
        found += [("carries LICENSE", lambda given: licence_failures(given, "LICENSE.txt")),
                  ("carries the README for users", lambda given: readme_for_users(given, "README.txt")),
                  ("carries the documents beside the README, each link leading to one of them",
                   lambda given: shipped.user_docs_failures(given["folder"], ".txt")),
                  ("heartbeat.exe as Windows shows and loads it", exe_facts)]
    else:
        doc = "share/doc/heartbeat"
        found += [("carries LICENSE", lambda given: licence_failures(given, f"{doc}/LICENSE")),
                  ("carries the README for users", lambda given: readme_for_users(given, f"{doc}/README.md")),
                  ("carries the documents beside the README, each link leading to one of them",
                   lambda given: shipped.user_docs_failures(os.path.join(given["folder"], doc))),
                  (f"the manual page is version {given['version']}'s", page_version)]
        found += [(f"{' '.join(lint)} has nothing to say of the manual page", page_lint(lint)) for lint in LINTS]
        found += [(f"{name} runs on any Linux of its processor", static_program)]
    found += [(f"{name} is for {given['target']}", for_target),
              (f"{name} counts in a register, its passes laid out", its_loop)]
    emulator = given["emulator"]
    if emulator or not windows(given):
        found += [(f"{name} writes its first lines" + (f" under {os.path.basename(emulator[0])}" if emulator else ""),
                   first_lines)]
    if given["target"] in binaries.BASELINE_CPUS:
        found += [(f"{name} writes its first lines on its architecture's oldest CPU "
                   f"({' '.join(binaries.BASELINE_CPUS[given['target']])})", on_the_oldest_cpu)]
    if given.get("program") and not windows(given):
        found += [(f"{os.path.basename(given['program'])} of the same build: PIE, stack protector, read-only "
                   "relocations, immediate binding", dynamic_program)]
    if given.get("compile_commands"):
        found += [("the shipped programs' compile lines are tuned to no build machine's CPU "
                   "(-march/-mtune/-mcpu=native)", compile_lines)]
    return [(f"{kind}: {what}", check) for what, check in found]


def check_archive(given):
    """Every check of the archive, unpacked in a folder of its own: a
    Failure that says each one failed, with its failures, a line each."""
    with tempfile.TemporaryDirectory(prefix="heartbeat-archive-") as scratch:
        given = dict(given, folder=unpack(given, scratch))
        failed = [f"{what}: {failure}" for what, check in checks(given) for failure in check(given)]
    if failed:
        raise Failure("\n".join(failed))
