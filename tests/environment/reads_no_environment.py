"""The program reads no environment variable, whatever its name: none of
its own object files refers to a way of reading one. What the C library or
the C++ runtime read for themselves at start-up is theirs, not the
program's, so the program's objects are read, not the linked program.

    reads_no_environment.py NM OBJECT...

NM is the toolchain's nm, which reads ELF and COFF objects alike.
"""
import re
import subprocess
import sys

from checks import check, check_failures, summary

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


def main(nm, objects):
    if not check(objects, "object files of the program given"):
        return summary("the environment")
    referred = {}
    for path in objects:
        listing = subprocess.run([nm, "--undefined-only", "--portability", path], check=True,
                                 capture_output=True, text=True).stdout
        for line in listing.splitlines():
            if line.strip():
                referred.setdefault(plain(line.split()[0]), set()).add(path)
    if not check(WRITERS & referred.keys(), "the objects refer to a call that writes: the program's code",
                 f"none of {', '.join(objects)} does"):
        return summary("the environment")
    check_failures([f"it refers to {name}, which reads the environment, in {', '.join(sorted(referred[name]))}"
                    for name in sorted(referred) if name in READERS],
                   f"the program's {len(objects)} object files refer to no way of reading the environment")
    return summary("the environment")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2:]))
