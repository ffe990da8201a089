"""Runs a command so that nothing it starts outlives the test: the one way
the Python checks start what they check (the README's examples, the release
checks' first bytes), as child_process.cpp is the C++ tests' and the
benchmark's.

The command runs under a keeper: a process of the test's own, forked from it,
that is the reaper of every orphan in the command's tree (PR_SET_CHILD_SUBREAPER),
so a program that leaves its parent, its process group or its session still
comes back to it. The keeper kills and reaps the whole tree once the test
closes its end of a pipe, or once the test has ended however it ended (a
SIGKILL from outside, a time limit): the kernel closes that pipe then too. The
keeper sits in a process group of its own, so that a kill of the test's group
leaves it to do that.
"""
import ctypes
import fcntl
import os
import select
import signal
import termios

from machinery import ROOT

PR_SET_CHILD_SUBREAPER = 36

_libc = ctypes.CDLL(None, use_errno=True)


def children(pid):
    """The pids of pid's children, from every one of its threads."""
    found = []
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return found
    for task in tasks:
        try:
            with open(f"/proc/{pid}/task/{task}/children") as listed:
                found += [int(child) for child in listed.read().split()]
        except OSError:
            pass
    return found


def descendants(pid):
    found, queue = [], [pid]
    while queue:
        below = children(queue.pop())
        found += below
        queue += below
    return found


def executable(pid):
    try:
        return os.readlink(f"/proc/{pid}/exe")
    except OSError:
        return ""


def arguments(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
            return [word.decode(errors="replace") for word in cmdline.read().split(b"\0")[:-1]]
    except OSError:
        return []


def _wine_prefix_rows():
    """The rows of shared_by_the_wine_prefix.tsv, the reapers' one rule
    (child_process.cpp has it built in): what of a process is compared, and
    how it begins."""
    rows = []
    with open(ROOT / "child_process" / "shared_by_the_wine_prefix.tsv") as table:
        for line in table.read().splitlines():
            if not line or line.startswith("#"):
                continue
            compared, _, beginning = line.partition("\t")
            if compared not in ("executable", "argument") or not beginning:
                raise ValueError(f"shared_by_the_wine_prefix.tsv: a row neither executable nor argument: {line}")
            rows.append((compared, beginning))
    return rows


WINE_PREFIX_ROWS = _wine_prefix_rows()


def shared_server(pid):
    """Whether the process is one the keeper leaves to end by itself, as the
    table says (a wine prefix's server and services)."""
    seen = {"executable": os.path.basename(executable(pid)).lower(),
            "argument": (arguments(pid)[:1] or [""])[0].lower()}
    return any(seen[compared].startswith(beginning) for compared, beginning in WINE_PREFIX_ROWS)


def _end_tree():
    """Kills and reaps every process left under the keeper until none is."""
    while True:
        left = [pid for pid in children(os.getpid()) if not shared_server(pid)]
        if not left:
            return
        for pid in left:
            try:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
            except (ProcessLookupError, ChildProcessError):
                pass


def _keep(argv, cwd, env, streams, terminal, control, report):
    os.setpgid(0, 0)
    if _libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl PR_SET_CHILD_SUBREAPER")
    command = os.fork()
    if command == 0:
        try:
            if terminal is not None:
                os.setsid()
                fcntl.ioctl(terminal, termios.TIOCSCTTY, 0)
                streams = (terminal, terminal, terminal)
            for target, source in enumerate(streams):
                os.dup2(source, target)
            os.chdir(cwd)
            # Python ignores some itself, and the test may have been started
            # with others ignored: a shell and its tools start with the
            # defaults, as from a login.
            for number in signal.valid_signals() - {signal.SIGKILL, signal.SIGSTOP}:
                try:
                    signal.signal(number, signal.SIG_DFL)
                except (OSError, ValueError):
                    pass
            os.execvpe(argv[0], argv, env)
        finally:
            os._exit(127)
    # The command's ends of its streams are its own: a reader of its output
    # sees the end when the command's tree has let go of it.
    for fd in {*streams, terminal} - {None}:
        os.close(fd)
    try:
        os.write(report, f"{command}\n".encode())
        while True:
            ready, _, _ = select.select([control], [], [], 0.05)
            if ready and not os.read(control, 1):
                return
            while True:
                try:
                    pid, status = os.waitpid(-1, os.WNOHANG)
                except ChildProcessError:
                    pid = 0
                if not pid:
                    break
                if pid == command:
                    os.write(report, f"{status}\n".encode())
    except OSError:  # the test has gone, and the report with it
        return
    finally:
        _end_tree()


class Kept:
    """argv started under a keeper, in cwd with env, its standard input,
    output and error the given descriptors (None: /dev/null), or a terminal's
    far end as all three and as its controlling terminal."""

    def __init__(self, argv, cwd, env, stdin=None, stdout=None, stderr=None, terminal=None):
        control_read, self._control = os.pipe()
        report, report_write = os.pipe()
        null = os.open(os.devnull, os.O_RDWR)
        streams = tuple(null if fd is None else fd for fd in (stdin, stdout, stderr))
        self.keeper = os.fork()
        if self.keeper == 0:
            try:
                # Only its own ends stay open here: the test's other ends (a
                # terminal's, a pipe's it reads) would outlive the test in
                # it, and another keeper's control pipe, held here, would
                # keep that keeper from seeing the test let go of it.
                own = {0, 1, 2, control_read, report_write, *streams, terminal}
                for fd in [int(fd) for fd in os.listdir("/proc/self/fd")]:
                    if fd not in own:
                        try:
                            os.close(fd)
                        except OSError:
                            pass
                _keep(argv, cwd, env, streams, terminal, control_read, report_write)
            finally:
                os._exit(0)
        for fd in (control_read, report_write, null):
            os.close(fd)
        self._report = os.fdopen(report, "rb", buffering=0)
        self._pending = b""
        started = self._next_line(None)
        if started is None:
            os.waitpid(self.keeper, 0)
            raise RuntimeError(f"the keeper did not start {argv}")
        self.pid = int(started)
        self.status = None

    def _next_line(self, timeout):
        while b"\n" not in self._pending:
            ready, _, _ = select.select([self._report], [], [], timeout)
            if not ready:
                return None
            chunk = os.read(self._report.fileno(), 64)
            if not chunk:
                return None
            self._pending += chunk
        line, self._pending = self._pending.split(b"\n", 1)
        return line

    def poll(self):
        """The command's wait status once it has ended, else None."""
        if self.status is None and self._control is not None:
            line = self._next_line(0)
            if line is not None:
                self.status = int(line)
        return self.status

    def tree(self):
        """Every live process the command has started, itself among them,
        and any that left it for the keeper."""
        return descendants(self.keeper)

    def end(self):
        """Ends the command and everything it started, and waits for that."""
        if self._control is not None:
            os.close(self._control)
            self._control = None
            os.waitpid(self.keeper, 0)
            self._report.close()

