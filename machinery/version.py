"""The version and the date the release files carry, and which builds were
tested from these very sources.

The version is project()'s VERSION in CMakeLists.txt, the one place it is
written, read as CMake reads the call however its arguments are laid out
(tests/shipped/test_one_version.py holds this reader to CMake's PROJECT_VERSION).
debian/changelog, which Debian's tools read, is held to it.
"""
import hashlib
import os
import re
import subprocess
from pathlib import Path

from machinery import ROOT
from machinery.run import DEADLINE, fail, run


def project_version():
    text = (ROOT / "CMakeLists.txt").read_text(encoding="utf-8")
    # Comments go, then quoted arguments (the description), which may hold
    # any word or bracket.
    text = re.sub(r"(^|\s)#.*", r"\1", text, flags=re.M)
    text = re.sub(r'"([^"\\]|\\.)*"', '""', text.replace("\n", " "))
    call = re.search(r"(?:^|[^a-z0-9_])project\s*\(([^)]*)\)", text, flags=re.I)
    found = call and re.search(r"(?:^|[\s(])VERSION\s+([0-9]+(?:\.[0-9]+){0,3})(?:[\s)]|$)", call.group(1) + " ")
    return found.group(1) if found else ""


def changelog(field, check=True):
    """A field of debian/changelog's newest entry, as dpkg's tools read it."""
    return run(["dpkg-parsechangelog", "-l", ROOT / "debian/changelog", "-S", field], check=check,
               capture=True).stdout.strip()


def debian_version():
    return changelog("Version")


def version_failures():
    """What is wrong with the version: nothing, or that debian/changelog's
    newest entry is not a Debian revision of it (VERSION-N), which a new
    version needs beside the edit of CMakeLists.txt."""
    version = project_version()
    if not re.fullmatch(r"[0-9]+(\.[0-9]+)*", version):
        return [f"CMakeLists.txt's project() names no version: '{version}'"]
    debian = changelog("Version", check=False)
    if not re.fullmatch(re.escape(version) + r"-[0-9]+", debian):
        return [f"debian/changelog's newest entry is '{debian}', not a revision of version {version} of "
                "CMakeLists.txt: add an entry"]
    return []


def in_git():
    top = run(["git", "-C", ROOT, "rev-parse", "--show-toplevel"], check=False, capture=True)
    return top.returncode == 0 and top.stdout.strip() == str(ROOT)


def source_date_epoch():
    """The time every packaged file carries, exported as SOURCE_DATE_EPOCH:
    as set, else the commit's time, else (outside a git checkout) that of
    debian/changelog's newest entry, as dpkg's tools take it; never the time
    of packaging. cpack asks it too (cmake/package_config.cmake)."""
    value = os.environ.get("SOURCE_DATE_EPOCH", "")
    if not value:
        if in_git():
            value = run(["git", "-C", ROOT, "log", "-1", "--format=%ct"], capture=True).stdout.strip()
        else:
            value = changelog("Timestamp")
    if not value.isdigit():
        fail(f"no date to give the files: SOURCE_DATE_EPOCH is '{value}'")
    os.environ["SOURCE_DATE_EPOCH"] = value
    return int(value)


def source_state():
    """What a build was made from: the commit, any change to it, and the
    time the packages' files carry; None outside a git checkout.
    scripts/test-all marks a build that passed all its tests with it, and
    scripts/package ships that build's own archive only where the mark
    still matches."""
    if not in_git():
        return None
    head = run(["git", "-C", ROOT, "rev-parse", "HEAD"], capture=True).stdout.strip()
    diff = subprocess.run(["git", "-C", ROOT, "diff", "HEAD"], capture_output=True, check=True, timeout=DEADLINE).stdout
    date = os.environ.get("SOURCE_DATE_EPOCH") or run(["git", "-C", ROOT, "log", "-1", "--format=%ct"],
                                                      capture=True).stdout.strip()
    return f"{head}\n{hashlib.sha256(diff).hexdigest()}  -\n{date}\n"


def tested_mark(build):
    """A build folder's mark of a build that passed its tests: the stage
    writes it, scripts/package reads it."""
    return Path(build) / "tested-sources"


def mark_tested(build, state):
    if state and source_state() == state:
        tested_mark(build).write_text(state)


def is_tested(build):
    try:
        return in_git() and tested_mark(build).read_text() == source_state()
    except OSError:
        return False
