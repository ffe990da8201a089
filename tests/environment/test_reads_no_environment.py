"""The program reads no environment variable, whatever its name: none of
its own object files refers to a way of reading one. What the C library or
the C++ runtime read for themselves at start-up is theirs, not the
program's, so the program's objects are read, not the linked program
(ctest: reads_no_environment).

The toolchain's nm (--environment-nm), which reads ELF and COFF objects
alike, lists what the objects (--environment-objects) refer to.
"""
import re
import subprocess

import pytest

# The ways of reading the environment, in C, POSIX and Windows, named as a
# linker sees them once the decorations are off: x86 Windows' leading
# underscore and @N, an import's __imp_, and the underscores of __environ,
# _wgetenv or __p__environ.
READERS = {
    "getenv", "secure_getenv", "libc_secure_getenv", "getenv_s", "dupenv_s", "environ",
    "wgetenv", "wgetenv_s", "wdupenv_s", "wenviron", "initenv", "winitenv", "p__environ", "p__wenviron",
    "GetEnvironmentVariableA", "GetEnvironmentVariableW", "GetEnvironmentStrings",
    "GetEnvironmentStringsA", "GetEnvironmentStringsW", "ExpandEnvironmentStringsA",
    "ExpandEnvironmentStringsW",
}
# What writes its lines: seen among the references, it shows that what was
# read is the program's code.
WRITERS = {"write", "writev", "fwrite", "WriteFile", "WriteConsoleA", "WriteConsoleW"}


def plain(symbol):
    symbol = re.sub(r"@\d+$", "", symbol)
    symbol = re.sub(r"^__imp_", "", symbol)
    return symbol.lstrip("_")


def readers_referred(referred):
    """The failures of a map from each name referred to (plain) to the
    objects that refer to it: one for each way of reading the environment."""
    return [f"it refers to {name}, which reads the environment, in {', '.join(sorted(referred[name]))}"
            for name in sorted(referred) if name in READERS]


@pytest.fixture(scope="module")
def referred(objects, nm):
    """Each name the objects refer to, undefined in them, plain, and which
    objects refer to it."""
    found = {}
    for path in objects:
        listing = subprocess.run([nm, "--undefined-only", "--portability", path], check=True, capture_output=True,
                                 text=True, timeout=120).stdout
        for line in listing.splitlines():
            if line.strip():
                found.setdefault(plain(line.split()[0]), set()).add(path)
    return found


def test_the_objects_are_the_programs_code(objects, referred):
    assert WRITERS & referred.keys(), f"none of {', '.join(objects)} refers to a call that writes"


def test_no_way_of_reading_the_environment(referred):
    assert not readers_referred(referred)


# Each way of reading the environment as nm lists it on one of the targets,
# decorated, and what the check says of an object that refers to it.
WRONG = [
    ("getenv", "getenv"),
    ("secure_getenv", "secure_getenv"),
    ("__environ", "environ"),
    ("_getenv", "getenv"),  # x86 Windows' C
    ("_wgetenv", "wgetenv"),
    ("__p__environ", "p__environ"),
    ("__imp_GetEnvironmentVariableW", "GetEnvironmentVariableW"),  # an import on x64 Windows
    ("__imp__GetEnvironmentVariableA@12", "GetEnvironmentVariableA"),  # and on x86, stdcall
    ("GetEnvironmentStringsW", "GetEnvironmentStringsW"),
]


@pytest.mark.parametrize("symbol, name", WRONG)
def test_an_object_reading_the_environment_refused(symbol, name):
    assert readers_referred({plain(symbol): {"main.o"}, "write": {"main.o"}}) == [
        f"it refers to {name}, which reads the environment, in main.o"]
