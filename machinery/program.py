"""What the program writes, the one place the checks read it from: its two
lines, their bytes on each system, and the statuses a shell reports of it
(it sets none of its own: each is the signal's that ended it). The program
itself spells its lines in heartbeat/heartbeat.hpp; every check of what
ships asks this module, and first_lines_failures reads them from a program
as a user's reader would.
"""
import os
import select
import time

from machinery.keeper import Kept

START = "Starting"
PROGRESS = "Another million"
LINES = (START, PROGRESS)
# Each system's line end: Windows' console programs end theirs in CR LF.
LINE_ENDS = {"linux": "\n", "windows": "\r\n"}
# The statuses a POSIX shell shows for the signals that end it, and
# Windows' for Ctrl+C (cmd and PowerShell show it as a signed number).
POSIX_STATUSES = {"SIGINT": 130, "SIGTERM": 143, "SIGHUP": 129}
WINDOWS_CTRL_C_STATUS = 0xC000013A


def first_lines(system):
    """The bytes of the program's first two lines on a system (linux or
    windows), as a reader of its output takes them."""
    return "".join(line + LINE_ENDS[system] for line in LINES).encode()


FIRST_LINES = {system: first_lines(system) for system in LINE_ENDS}


def _available(fd):
    """What a pipe holds now, without waiting for a writer that may never end."""
    os.set_blocking(fd, False)
    data = b""
    while True:
        try:
            chunk = os.read(fd, 65536)
        except BlockingIOError:
            return data
        if not chunk:
            return data
        data += chunk


def first_bytes(command, count, within, env=None):
    """The first count bytes a program writes within so many seconds, and
    what it wrote on standard error; then it is ended (it never ends on its
    own, nor when its reader goes), and so is anything it left behind,
    however the check ends: the keeper reaps its whole tree even when the
    check is killed."""
    output, output_end = os.pipe()
    errors, errors_end = os.pipe()
    kept = Kept([str(word) for word in command], os.getcwd(), dict(os.environ) if env is None else env,
                stdout=output_end, stderr=errors_end)
    os.close(output_end)
    os.close(errors_end)
    data = b""
    deadline = time.monotonic() + within
    try:
        while len(data) < count and time.monotonic() < deadline:
            if select.select([output], [], [], 0.2)[0]:
                chunk = os.read(output, count - len(data))
                if not chunk:
                    break
                data += chunk
    finally:
        kept.end()
        said = _available(errors)
        os.close(output)
        os.close(errors)
    return data, said.decode(errors="replace")


def first_lines_failures(command, system, emulated):
    """The program's first lines are what it must write on its system.
    Failures, one a string."""
    expected = FIRST_LINES[system]
    # Natively the lines come in milliseconds; under an emulator the first
    # million counts can take many seconds on a loaded machine.
    got, errors = first_bytes(command, len(expected), 60 if emulated else 5)
    if got == expected:
        return []
    return [f"wrote {got!r}, not {expected!r}" + (f"; on standard error: {errors.strip()[:500]}" if errors else "")]

