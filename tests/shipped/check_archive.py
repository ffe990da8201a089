"""Checks a build's archive (made by the archive_made test) as a packager
and a user would (the Debian package is debian/'s, checked by
scripts/check-debian):
  .tar.gz: its program, manual page, README, the documents beside it,
           LICENSE and the Kubernetes example where they belong;
           the program has no dynamic loader and needs no library, is a
           static PIE wherever the toolchain links one, carries nothing
           of its build (shipped_facts.carried_failures: symbols, RPATH,
           TEXTREL, an executable stack, the source folder), writes its first
           lines when run (through the target's emulator, and an x86
           one on its architecture's oldest CPU too); the manual page
           passes mandoc's and groff's checks unwarned and states the
           version.
  .zip:    heartbeat.exe, README.txt, the documents beside it (NAME.txt)
           and LICENSE.txt at the top of its folder, the text files with CR LF line ends; the exe as Windows
           shows and loads it (check_exe.py), and its first lines under wine.
Every package carries the README's part for users alone, and its name and
folder the version. No compile line of the shipped programs tunes them to
the build machine's CPU. The build's own
dynamic program, made with the same flags, shows the stack protector.

    check_archive.py --archive FILE
        --source SOURCE --target linux-ARCH|windows-ARCH --version X.Y.Z
        --compiler CXX [--program DYNAMIC-PROGRAM] [--compile-commands JSON]
        [-- EMULATOR ARGS...]

Prints one line for each check; exits non-zero if any failed.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import zipfile

import check_exe
import shipped_facts
# Every check here is of a list of the failures found.
from checks import check_failures as check, summary

def tarball(path, top, options, licence, scratch):
    with tarfile.open(path) as archive:
        names = set(name.rstrip("/") for name in archive.getnames())
        wanted = [f"{top}/bin/heartbeat", f"{top}/share/man/man1/heartbeat.1",
                  f"{top}/share/doc/heartbeat/README.md", f"{top}/share/doc/heartbeat/LICENSE",
                  f"{top}/share/doc/heartbeat/heartbeat.yaml", f"{top}/share/doc/heartbeat/compose.yaml"] + [
                  f"{top}/share/doc/heartbeat/{name}.md" for name in shipped_facts.USER_DOCS]
        missing = [name for name in wanted if name not in names]
        if not check([f"has no {name}" for name in missing], f"{path}: holds {', '.join(wanted)}"):
            return
        archive.extractall(scratch)
    unpacked = os.path.join(scratch, top)
    with open(os.path.join(unpacked, "share/doc/heartbeat/LICENSE"), "rb") as file:
        check([] if file.read() == licence else ["share/doc/heartbeat/LICENSE is not the project's LICENSE"],
              f"{path}: carries LICENSE")
    with open(os.path.join(unpacked, "share/doc/heartbeat/README.md"), encoding="utf-8") as file:
        check(["README.md " + f for f in shipped_facts.user_readme_failures(file.read())],
              f"{path}: carries the README for users")
    check(shipped_facts.user_docs_failures(os.path.join(unpacked, "share/doc/heartbeat")),
          f"{path}: carries the documents beside the README, each link leading to one of them")

    # The manual page as man shows it: mandoc's lint and groff's warnings,
    # every one of them, report nothing.
    page = os.path.join(unpacked, "share/man/man1/heartbeat.1")
    with open(page, encoding="utf-8") as file:
        check(shipped_facts.man_page_version_failures(file.read(), options.version),
              f"{path}: the manual page is version {options.version}'s")
    for lint in (["mandoc", "-Tlint"], ["groff", "-man", "-ww", "-z"]):
        report = subprocess.run(lint + [page], capture_output=True, text=True)
        said = (report.stdout + report.stderr).strip()
        check([f"status {report.returncode}: {said}"] if report.returncode or said else [],
              f"{path}: {' '.join(lint)} has nothing to say of the manual page")

    program = os.path.join(unpacked, "bin/heartbeat")
    failures, found = shipped_facts.static_hardening(program, options.compiler, options.source)
    check(failures, f"{path}: bin/heartbeat runs on any Linux of its processor" + ("" if failures else f": {found}"))
    check(shipped_facts.target_failures(program, options.target), f"{path}: bin/heartbeat is for {options.target}")
    failures, found = shipped_facts.loop_failures(program)
    check(failures, f"{path}: bin/heartbeat counts in a register, its passes laid out" + (f": {found}" if found else ""))
    emulator = options.emulator
    check(shipped_facts.first_lines_failures(emulator + [program], shipped_facts.FIRST_LINES["linux"], bool(emulator)),
          f"{path}: bin/heartbeat writes its first lines" + (f" under {os.path.basename(emulator[0])}" if emulator
                                                             else ""))
    baseline = shipped_facts.baseline_command(program)
    if baseline:
        check(shipped_facts.first_lines_failures(baseline, shipped_facts.FIRST_LINES["linux"], True),
              f"{path}: bin/heartbeat writes its first lines on its architecture's oldest CPU "
              f"({' '.join(baseline[:-1])})")


def zip_archive(path, top, options, licence, scratch):
    with zipfile.ZipFile(path) as archive:
        names = set(archive.namelist())
        wanted = [f"{top}/heartbeat.exe", f"{top}/README.txt", f"{top}/LICENSE.txt"] + [
            f"{top}/{name}.txt" for name in shipped_facts.USER_DOCS]
        if not check([f"has no {name}" for name in wanted if name not in names], f"{path}: holds {', '.join(wanted)}"):
            return
        # A Windows user finds the program and its text files at the top of
        # the folder.
        deeper = sorted(name for name in names if name.startswith(top + "/") and "/" in name[len(top) + 1:].rstrip("/"))
        check([f"holds {name}" for name in deeper], f"{path}: nothing in a folder below {top}")
        archive.extractall(scratch)
    unpacked = os.path.join(scratch, top)
    texts = {}
    # Windows 7's Notepad shows a file with bare LF line ends as one line.
    for name in ["README.txt", "LICENSE.txt"] + [f"{name}.txt" for name in shipped_facts.USER_DOCS]:
        with open(os.path.join(unpacked, name), "rb") as file:
            data = file.read()
        lines, crlf = data.count(b"\n"), data.count(b"\r\n")
        check([] if lines and lines == crlf else [f"{lines - crlf} of its {lines} lines end in a bare LF, not CR LF"],
              f"{path}: {name} has CR LF line ends")
        texts[name] = data.replace(b"\r\n", b"\n")
    check([] if texts["LICENSE.txt"] == licence else ["LICENSE.txt is not the project's LICENSE"],
          f"{path}: carries LICENSE")
    check(["README.txt " + f for f in shipped_facts.user_readme_failures(texts["README.txt"].decode("utf-8"))],
          f"{path}: carries the README for users")
    check(shipped_facts.user_docs_failures(unpacked, ".txt"),
          f"{path}: carries the documents beside the README, each link leading to one of them")
    exe = os.path.join(unpacked, "heartbeat.exe")
    check(check_exe.failures(exe, options.version), f"{path}: heartbeat.exe as Windows shows and loads it")
    check(shipped_facts.target_failures(exe, options.target), f"{path}: heartbeat.exe is for {options.target}")
    failures, found = shipped_facts.loop_failures(exe)
    check(failures, f"{path}: heartbeat.exe counts in a register, its passes laid out" + (f": {found}" if found else ""))
    emulator = options.emulator
    if emulator:
        check(shipped_facts.first_lines_failures(emulator + [exe], shipped_facts.FIRST_LINES["windows"], True),
              f"{path}: heartbeat.exe writes its first lines under {os.path.basename(emulator[0])}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--archive", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--target", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--compiler", required=True)
    parser.add_argument("--program")
    parser.add_argument("--compile-commands")
    parser.add_argument("emulator", nargs="*", help="what runs the target's programs here, after --")
    options = parser.parse_args()
    windows = options.target.startswith("windows-")
    top = f"cpu-heartbeat-{options.version}-{options.target}"
    path = options.archive
    if not os.path.exists(path):
        sys.exit(f"no {path}: the archive_made test makes it")
    with open(os.path.join(options.source, "LICENSE"), "rb") as file:
        licence = file.read()

    # A user picks the file by its name: it names the release it holds.
    name = f"cpu-heartbeat-{options.version}-{options.target}{'.zip' if windows else '.tar.gz'}"
    check([] if os.path.basename(path) == name else [f"is named {os.path.basename(path)}, not {name}"],
          f"{path}: its name carries version {options.version}")
    scratch = tempfile.mkdtemp(prefix="heartbeat-archive-")
    try:
        (zip_archive if windows else tarball)(path, top, options, licence, scratch)
    finally:
        shutil.rmtree(scratch)
    # The program the archive holds is built from the same sources with the
    # same flags as the build's dynamic one, whose imports show the stack
    # protector where a static program's cannot.
    if options.program and not windows:
        check(shipped_facts.dynamic_hardening(options.program),
              f"{os.path.basename(options.program)} of the same build: PIE, stack protector, read-only relocations, "
              "immediate binding")

    if options.compile_commands:
        check(shipped_facts.compile_lines_failures(options.compile_commands),
              "the shipped programs' compile lines are tuned to no build machine's CPU (-march/-mtune/-mcpu=native)")

    return summary(path)


if __name__ == "__main__":
    sys.exit(main())
