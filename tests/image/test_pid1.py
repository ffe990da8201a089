"""PID 1 outside a container: the README's line that runs the program under
Debian's tini in a PID namespace of its own, with this CPU's tarball."""
import os
import signal
import subprocess
import tarfile
from pathlib import Path

import pytest

from containers import FIRST_LINES, children, comm, field, gone, readme_line
from machinery.handoffs import shipped_tarball
from machinery.run import end, start, wait_until

pytestmark = pytest.mark.root


def test_tini_outside(work):
    """The line as printed but for sudo (the check is root already, and
    Debian's sudo may be absent), with the static program of this machine's
    tarball on the PATH and Debian's tini: tini is PID 1 of a PID namespace
    and the program its child; SIGTERM to tini ends the program, and the
    line with SIGTERM's status (143 in a shell); nothing of it is left."""
    line = readme_line("sudo unshare ")
    assert line, "README: no sudo unshare line under Containers"
    tarball = shipped_tarball()
    with tarfile.open(tarball) as tree:
        tree.extractall(work / "tarball")
    found = sorted((work / "tarball").glob("*/bin/heartbeat"))
    assert found, f"{tarball} unpacked: its bin/heartbeat put on the PATH: no bin/heartbeat in it"
    bin_ = found[0].parent
    words = line.removeprefix("sudo ").split()
    log = work / "outside.log"
    with open(log, "wb") as out, open(work / "outside.err", "wb") as err:
        outside = start(words, env={"PATH": f"{bin_}:/usr/bin:/usr/sbin:/bin:/sbin"}, stdout=out, stderr=err)
    try:
        seen = {}

        def writing():
            """tini and its child, as far as they are there yet: true once
            the child has written its first lines, or the line has ended."""
            seen["init"] = (children(outside.pid) or [""])[0]
            seen["child"] = (children(seen["init"]) or [""])[0] if seen["init"] else ""
            return (seen["child"] and log.stat().st_size >= len(FIRST_LINES)) or outside.poll() is not None
        wait_until(writing, 30, f"tini and its child's first lines (pid {outside.pid})")
        init, child = seen["init"], seen["child"]
        try:
            exe = str(Path(f"/proc/{child}/exe").readlink())
        except OSError as error:
            exe = str(error)
        first = log.read_bytes()[:len(FIRST_LINES)]
        assert comm(init) == "tini" and (field(init, "NSpid") or "").split()[-1:] == ["1"] \
            and exe == str(bin_ / "heartbeat") and first == FIRST_LINES, \
            f"{' '.join(words)}: tini is PID 1 of its namespace, {bin_}/heartbeat its child, writing " \
            f"\"Starting\\nAnother million\\n\": init '{init}' ({comm(init)}, NSpid {field(init, 'NSpid')}), " \
            f"child '{child}' ({exe}); first bytes {first!r}; {(work / 'outside.err').read_text()[:200]}"
        os.kill(int(init), signal.SIGTERM)
        try:
            status = outside.wait(10)
        except subprocess.TimeoutExpired:
            # Should tini not end, the namespace does, with its PID 1.
            os.kill(int(init), signal.SIGKILL)
            status = outside.wait(10)
        assert status == -signal.SIGTERM or status == 143, \
            f"{' '.join(words)}: SIGTERM to tini ends it with status 143, and the program with it: status {status}"
        assert gone(child), f"{' '.join(words)}: SIGTERM to tini ends it, and the program with it: the program " \
            f"({child}): {comm(child)}"
    finally:
        end(outside)
