"""What the README's examples are run with: each POSIX example in a terminal
of its own as a user would type it, its comment's claim checked by the check
CLAIMS names; the program's first lines against the README's Exact bytes
(texts, line end, byte counts); the exit status each signal gives, as the
README's table and the manual page's EXIT STATUS state it, and SIGKILL's as
the README gives it; the static tarball's install and uninstall lines, on the
build's tarball; the README's examples for Windows cmd under wine, where
wine can show what they do, and its status after Ctrl+C against the Windows
headers; and the judge of a busy program (child_process's watch_activity,
WATCHER) asked of processes a user could tell apart. The tests beside this
file (test_*.py) run them.

Each example gets PATIENCE seconds in all. Whatever an example starts is
ended with it, and with the test however the test ends
(child_process/keeper.py). A command whose comment CLAIMS does not know
fails: a new or changed claim needs a check of its own.
"""
import fcntl
import math
import os
import re
import select
import shlex
import shutil
import signal
import struct
import subprocess
import tempfile
import termios
import time

import machinery.program
import machinery.readme
from machinery.handoffs import release_sums
from machinery.keeper import Kept, arguments, executable
from machinery.run import Failure, fail

# The program's lines through a terminal, which turns LF into CR LF.
START = machinery.program.START + "\r\n"
LINE = machinery.program.PROGRESS + "\r\n"
PATIENCE = 10  # seconds an example has to show what it claims; a state, not a speed
STARVED = 120  # the most, with the time it waited for a processor given back


def run_delay(pid):
    """Seconds the process has waited for a processor (its schedstat), or
    None once it has gone."""
    try:
        with open(f"/proc/{pid}/schedstat") as schedstat:
            return int(schedstat.read().split()[1]) / 1e9
    except (OSError, ValueError, IndexError):
        return None


def in_session(sid):
    """The processes of the session sid leads: an example's whole tree."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as stat:
                    fields = stat.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[3]) == sid:
                found.append(int(entry))
    return found
GRACE = 0.5  # how long a program that should have ended is given to end


def command_name(pid):
    try:
        with open(f"/proc/{pid}/comm") as comm:
            return comm.read().strip()
    except OSError:
        return None


def is_program(pid, program):
    """Whether pid runs the program: its executable, or a script of that
    path run through its interpreter (a stand-in, see wrong_programs)."""
    return executable(pid) == program or arguments(pid)[1:2] == [program]


class Example:
    """One command line run by bash in a new terminal (pty), from a folder of
    its own, with the program first on PATH, and PATIENCE seconds to show
    what it claims."""

    def __init__(self, script, program, work):
        self.output = b""
        self.work = work
        self.program = program
        self.began = time.monotonic()
        self.own_wait = run_delay(os.getpid())
        self.waits = {}
        self.master, terminal = os.openpty()
        environment = dict(os.environ, PATH=os.path.dirname(program) + os.pathsep + os.environ.get("PATH", ""))
        self.kept = Kept(["bash", "-c", script], work, environment, terminal=terminal)
        os.close(terminal)
        self.pid = self.kept.pid

    def read(self, timeout=0.1):
        ready, _, _ = select.select([self.master], [], [], timeout)
        if ready:
            try:
                chunk = os.read(self.master, 65536)
            except OSError:  # the terminal's last process has gone
                time.sleep(0.05)
                chunk = b""
            self.output += chunk
            return chunk
        return None

    def text(self):
        return self.output.decode(errors="replace")

    def wait_for(self, what, condition, so_far=None):
        """Waits until condition holds; so_far, where given, says whether
        what has been seen up to now can still lead there, so that a wrong
        line fails at once."""
        while not condition():
            if so_far and not so_far():
                raise Failure(f"while waiting for {what}, the terminal shows:\n{self.text()[-600:]}")
            if self.out_of_patience():
                raise Failure(f"no {what} within {PATIENCE} s; the terminal shows:\n{self.text()[-600:]}")
            self.read()
        return True

    def out_of_patience(self):
        """Whether PATIENCE seconds have gone by in which the example and
        this test could run: the longest that any of them waited for a
        processor (schedstat) is given back, so that a loaded machine, which
        starves pv and the reader of the terminal as well as the program,
        slows an example without failing it. Never past STARVED seconds."""
        elapsed = time.monotonic() - self.began
        for pid in in_session(self.pid):
            self.waits[pid] = max(self.waits.get(pid, 0), run_delay(pid) or 0)
        waited = max([run_delay(os.getpid()) - self.own_wait] + list(self.waits.values()))
        return elapsed > STARVED or elapsed - waited > PATIENCE

    def poll(self):
        return self.kept.poll()

    def running(self):
        return self.poll() is None

    def shell_status(self):
        """The status a shell would report for it: 128 + the signal, or its exit."""
        status = self.poll()
        if os.WIFSIGNALED(status):
            return 128 + os.WTERMSIG(status)
        return os.WEXITSTATUS(status)

    def ended(self):
        self.wait_for("end", lambda: not self.running())
        while self.read():
            pass
        return self.shell_status()

    def programs(self):
        """The pids of every copy of the program it has started."""
        return [pid for pid in self.kept.tree() if is_program(pid, self.program)]

    def ctrl_c(self):
        os.write(self.master, b"\x03")

    def type_line(self):
        os.write(self.master, b"\n")

    def end(self):
        self.kept.end()
        os.close(self.master)


# child_process's judge of a process (its watch_activity program, which the
# tests' fixture watcher sets): one that counts on a loaded machine waits for
# a processor, and one whose reader is starved waits in its write; neither
# sleeps.
WATCHER = None
# The README, whose folder holds the documents beside it (the fixture readme
# sets it).
README = "README.md"
WATCHED = 1.5  # seconds each look takes: a whole second of its judge's, and some


def judged(pids):
    """The judge's line on each process, watched side by side: its verdict
    (busy, sleeps, stopped, gone), a colon, and what it saw."""
    watchers = []
    for pid in pids:
        read_end, write_end = os.pipe()
        watchers.append((pid, read_end, Kept([WATCHER, str(pid), str(WATCHED)], "/", os.environ,
                                             stdout=write_end)))
        os.close(write_end)
    lines = {}
    for pid, read_end, kept in watchers:
        with os.fdopen(read_end, "rb") as said:
            lines[pid] = said.read().decode(errors="replace").strip() or "no verdict: the judge said nothing"
        kept.end()
    return lines


def busy(out_of_patience, *pids):
    """Whether each process counts, as child_process judges it: its lines
    when they all do, else a Failure. One that is
    judged not busy is looked at again until out_of_patience() says the
    time is up (a program held up for a moment as it starts, its pages read
    from a busy disk, is not yet one that sleeps); one that has gone fails
    at once."""
    while True:
        lines = judged(pids)
        not_busy = [(pid, line) for pid, line in lines.items() if not line.startswith("busy: ")]
        if not not_busy:
            return lines
        pid, line = not_busy[0]
        if line.startswith("gone: ") or out_of_patience():
            raise Failure(f"process {pid} is not counting: {line}")


def ended(pid):
    """Whether the process has ended: gone, or a zombie left for its parent."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rpartition(")")[2].split()[0] == "Z"
    except FileNotFoundError:
        return True


def whole_lines(text, ending="\n"):
    """The text is the start line and progress lines, and nothing else."""
    return text.startswith(START.replace("\r\n", ending)) and not text.replace(
        START.replace("\r\n", ending), "", 1).replace(LINE.replace("\r\n", ending), "")


def progress_lines(text):
    return text.count(LINE)


def lines_so_far(text):
    """Whether the text is the start line and progress lines, the last one
    perhaps still arriving."""
    return (START + LINE * (len(text) // len(LINE) + 1)).startswith(text)


def expect(condition, message):
    if not condition:
        raise Failure(message)


def one_program(example):
    example.wait_for("heartbeat process", lambda: len(example.programs()) == 1)
    return example.programs()[0]


def expect_status(example, status, how):
    got = example.ended()
    expect(got == status, f"{how} gave status {got}, not {status}; the terminal shows:\n{example.text()[-300:]}")


def own_writes(pid):
    """The bytes the process's writes have taken and its write calls so
    far (/proc/PID/io's wchar and syscw), or None once it has gone."""
    try:
        with open(f"/proc/{pid}/io") as io:
            counts = dict(line.split(": ") for line in io.read().splitlines())
        return int(counts["wchar"]), int(counts["syscw"])
    except (OSError, ValueError, KeyError):
        return None


def writes_whole_lines(pid):
    """Whether each write the process has made so far was one whole line,
    its own LF-ended bytes before the terminal adds a CR: as many bytes as
    the start line and a progress line for every write after it. The
    kernel adds a write's bytes a moment before it counts the call, so a
    look may fall between the two: one look in several that agrees is a
    program whose every write was a line; a program that writes part of a
    line at a time disagrees at every look."""
    start, line = len(START) - 1, len(LINE) - 1
    for _ in range(20):
        counts = own_writes(pid)
        if counts is None:
            return False
        written, calls = counts
        if calls >= 1 and written == start + line * (calls - 1):
            return True
        time.sleep(0.005)
    return False


# Each check gets the example running and returns once the comment's claim
# has been seen to hold.
def lines_in_terminal_until_ctrl_c(example, command):
    example.wait_for("start line and progress line", lambda: progress_lines(example.text()) >= 1,
                     lambda: lines_so_far(example.text()))
    pid = next(iter(example.programs()), None)
    expect(pid is not None and own_writes(pid) is not None,
           f"it ended before Ctrl+C (status {example.poll()}); the terminal shows:\n{example.text()[-300:]}")
    expect(writes_whole_lines(pid), f"its writes were not whole lines: {own_writes(pid)} (bytes, write calls); "
           f"the terminal shows:\n{example.text()[-300:]}")
    example.ctrl_c()
    expect_status(example, 130, "Ctrl+C")
    # The terminal throws away what is queued for the screen when Ctrl+C
    # comes, the end of a line among it: what shows before the ^C is the
    # program's lines, the last perhaps cut there by the terminal (its
    # writes, above, were whole lines). Nothing but lines may follow.
    before, echo, after = example.text().partition("^C")
    expect(echo and lines_so_far(before) and not after.replace(LINE, ""),
           f"the terminal shows more than its lines:\n{example.text()[-300:]}")


def four_lines_then_silence(example, command):
    four = START + LINE * 3
    example.wait_for("four lines", lambda: len(example.output) >= len(four), lambda: four.startswith(example.text()))
    # head has gone once it has its lines; heartbeat is left counting.
    example.wait_for("head to end", lambda: all(command_name(pid) != "head" for pid in example.kept.tree()))
    time.sleep(GRACE)
    example.read()
    expect(example.running(), f"the prompt came back once head had ended (status {example.poll()})")
    busy(example.out_of_patience, one_program(example))
    expect(example.text() == four, f"the terminal shows {example.text()!r}, not four lines")
    example.ctrl_c()
    expect_status(example, 130, "Ctrl+C")


def background_until_kill(example, command, hangup=False):
    example.wait_for("pid of the job", lambda: re.search(r"pid (\d+)\r\n", example.text()))
    pid = int(re.search(r"pid (\d+)\r\n", example.text()).group(1))
    log = os.path.join(example.work, "beats.log")
    example.wait_for("lines in beats.log", lambda: os.path.exists(log) and os.path.getsize(log) >= 25)
    busy(example.out_of_patience, pid)
    if hangup:
        os.kill(pid, signal.SIGHUP)
        time.sleep(GRACE)
        expect(is_program(pid, example.program), "a hangup ended it")
        busy(example.out_of_patience, pid)
    example.type_line()  # the shell goes on: kill %1
    example.wait_for("status of the job", lambda: re.search(r"status (\d+)\r\n", example.text()))
    status = int(re.search(r"status (\d+)\r\n", example.text()).group(1))
    expect(status == 143, f"kill %1 gave status {status}, not 143")
    with open(log) as beats:
        expect(whole_lines(beats.read()), "beats.log holds more than whole lines")


# pv's rate, as it prints it once a second: a number of three figures and an
# SI prefix, a space where there is none (`[ 114 /s]`, `[0.00 /s]`,
# `[3.04k/s]`, `[71.4M/s]`, and `[ 399m/s]` below one a second).
PV_RATE = re.compile(r"\[\s*([0-9]+(?:\.[0-9]+)?)([mkMGT]| )/s\]")
PREFIXES = {"m": 1e-3, " ": 1, "k": 1e3, "M": 1e6, "G": 1e9, "T": 1e12}


def pv_rates(text):
    return [float(value) * PREFIXES[prefix] for value, prefix in PV_RATE.findall(text)]


def line_rate(example, command, copies=1):
    if copies > 1:
        example.wait_for(f"{copies} copies", lambda: len(example.programs()) == copies)
        busy(example.out_of_patience, *example.programs())
    def shown():
        return any(rate > 0 for rate in pv_rates(example.text()))

    example.wait_for("line rate", shown)
    # The pipeline's status is pv's own; what counts is that all of it ends.
    example.ctrl_c()
    example.ended()


def load_on_cpu_0(example, command):
    pid = one_program(example)
    with open(f"/proc/{pid}/status") as status:
        allowed = re.search(r"Cpus_allowed_list:\s*(\S+)", status.read()).group(1)
    expect(allowed == "0", f"it may run on CPUs {allowed}, not on CPU 0 alone")
    busy(example.out_of_patience, pid)
    example.ctrl_c()
    expect_status(example, 130, "Ctrl+C")


def three_seconds_then_124(example, command):
    expect_status(example, 124, "timeout")
    with open(os.path.join(example.work, "beats.log")) as beats:
        written = beats.read()
    expect(whole_lines(written) and written.count("\n") >= 2, f"beats.log holds {written[:60]!r}")


def copy_no_longer_held(example, command):
    """A copy that a script left in the background (its shell gone, SIGINT
    ignored, as a script's background commands have it) is among those
    pgrep lists, by its process ID, and kill with that ID ends it."""
    example.wait_for("the script's copy", lambda: os.path.exists(os.path.join(example.work, "copy.pid")))
    with open(os.path.join(example.work, "copy.pid")) as file:
        pid = int(file.read())
    example.wait_for("pgrep's list", lambda: "listed\r\n" in example.text())
    listed = {line.split()[0]: line.split()[1:] for line in example.text().split("listed\r\n")[0].splitlines()
              if line.split()[:1] and line.split()[0].isdigit()}
    expect(listed.get(str(pid), [])[:1] == ["heartbeat"],
           f"pgrep did not list the script's copy, {pid}; the terminal shows:\n{example.text()[-300:]}")
    busy(example.out_of_patience, pid)
    with open(f"/proc/{pid}/status") as status:
        ignored = int(re.search(r"SigIgn:\s*([0-9a-f]+)", status.read()).group(1), 16)
    expect(ignored & 1 << (signal.SIGINT - 1), f"the script's copy {pid} does not ignore SIGINT: Ctrl+C would end it")
    os.write(example.master, f"{pid}\n".encode())  # kill ID, with the ID pgrep printed
    example.wait_for("the copy's end", lambda: ended(pid))
    example.ended()


def own_copies_ended(example, command):
    """The line ends every copy of the user's own and none of another's, nor
    a program that only begins with the name: all in a PID namespace of the
    test's own (own_copies_before), so that no copy outside it is seen, let
    alone ended."""
    example.wait_for("the line's end", lambda: "done\r\n" in example.text())
    shown = example.text().replace("\r\n", "\n").splitlines()
    wanted = ["pkill: 0", "mine: 143", "also mine: 143", "another name: counting"]
    wanted += ["another user's: counting"] if os.geteuid() == 0 else []
    missing = [want for want in wanted if want not in shown]
    expect(not missing, f"no {missing} in what it showed:\n{example.text()[-600:]}")
    example.ended()


# Two copies of the user's, one of the program under another name and, where
# the test is root, one of another user's (nobody's), each started before the
# line, in a PID namespace of the test's own: its end ends them all.
own_copies_before = ("exec unshare " + ("" if os.geteuid() == 0 else "--user --map-root-user ") +
                     "--pid --fork --mount-proc --kill-child bash -s <<'NAMESPACE'\n" + """\
export USER="$(id -un)"
mkdir theirs && cp "$(command -v heartbeat)" theirs/heartbeat && cp theirs/heartbeat heartbeat-other
chmod -R a+rX .
heartbeat >/dev/null & mine=$!
heartbeat >/dev/null & also=$!
./heartbeat-other >/dev/null & other=$!
theirs=
""" + ("setpriv --reuid=65534 --regid=65534 --clear-groups theirs/heartbeat >/dev/null & theirs=$!\n"
       if os.geteuid() == 0 else "") + """\
for copy in $mine $also $other $theirs; do
    until grep -qx -e heartbeat -e heartbeat-other /proc/$copy/comm; do sleep 0.05; done
done
""")
own_copies_after = """
echo "pkill: $?"
wait "$mine"; echo "mine: $?"
wait "$also"; echo "also mine: $?"
# A copy ended but not yet waited for is a zombie, which kill -0 still finds.
counting() { grep -q '^State:[[:space:]]*[^Z]' "/proc/$1/status"; }
counting "$other" && echo "another name: counting"
[ -z "$theirs" ] || { counting "$theirs" && echo "another user's: counting"; }
echo done
NAMESPACE
"""


# What a comment claims, and the check that shows it. A background job gets a
# few more lines of shell after it, as a user would type them after it; a
# copy to find, a line or two before it.
CLAIMS = {
    "lines in a terminal; Ctrl+C ends it": (lines_in_terminal_until_ctrl_c, ""),
    "four lines, then silence: it counts on until Ctrl+C": (four_lines_then_silence, ""),
    "a busy core in the background; kill %1 ends it": (
        background_until_kill, '\necho "pid $!"; read -r; kill %1; wait %1; echo "status $?"'),
    "goes on when the terminal closes; kill %1 ends it": (
        lambda example, command: background_until_kill(example, command, hangup=True),
        '\necho "pid $!"; read -r; kill %1; wait %1; echo "status $?"'),
    "the line rate, live; Ctrl+C ends it": (line_rate, ""),
    "a load on CPU 0 alone; Ctrl+C ends it": (load_on_cpu_0, ""),
    "three seconds of load, then it ends with status 124": (three_seconds_then_124, ""),
    "every core; one line rate": (
        lambda example, command: line_rate(example, command, copies=len(os.sched_getaffinity(0))), ""),
    "each copy running, by its process ID; kill ID ends that one": (
        copy_no_longer_held, '; echo listed; read -r id; kill "$id"',
        "sh -c 'heartbeat >/dev/null & echo \"$!\" >copy.pid.new'; mv copy.pid.new copy.pid\n"
        "until [ \"$(cat /proc/\"$(cat copy.pid)\"/comm)\" = heartbeat ]; do sleep 0.05; done\n"),
    "ends every copy of yours, and no one else's": (own_copies_ended, own_copies_after, own_copies_before),
}


def unpacking(block):
    """Whether the block is the static tarball's lines: it unpacks it first."""
    return bool(block.lines) and block.lines[0].startswith("tar -x")


def verifying(block):
    """Whether the block is Verify's line: it checks the sums."""
    return bool(block.lines) and block.lines[0].startswith("sha256sum ")


def removing(block):
    """Whether the block is the static tarball's removals under Uninstall."""
    return bool(block.lines) and all(re.match(r"(sudo )?rm ", line) for line in block.lines)


def reading_manual(block):
    """Whether the block is the line that shows the manual page in the
    tarball's folder."""
    return bool(block.lines) and block.lines[0].startswith("man -l ")


def installing_manual(block):
    """Whether the block is the tarball's manual page installed, then shown."""
    return bool(block.lines) and block.lines[0].startswith("sudo install -D -m 644 ") and "/man1/" in block.lines[0]


def apart(block):
    """Whether the block is one of the tarball's or Verify's, which their own
    steps run on the release files, not as examples of the program."""
    return unpacking(block) or verifying(block) or removing(block) or reading_manual(block) or installing_manual(block)


def clock_rate(readme):
    """Whether the README's example of the line rate reads as MHz: a Failure
    where not."""
    stated = machinery.readme.stated(os.path.dirname(README), "clock-rate")
    if not stated:
        fail(f"{machinery.readme.CLOCK} no longer states the fact clock-rate")
    said_lines, said_gigahertz = stated[0]
    lines, gigahertz = int(said_lines.replace(",", "")), float(said_gigahertz)
    if not math.isclose(lines, gigahertz * 1000):
        fail(f"{machinery.readme.CLOCK} says {said_lines} lines a second is {said_gigahertz} GHz; read as MHz, "
             f"they are {lines / 1000:g} GHz")
    print(f"{said_lines} lines a second read as MHz are {said_gigahertz} GHz, as {machinery.readme.CLOCK} says")


def posix_examples(readme):
    """The README's examples for a POSIX shell, each a line with its claim
    after #: the lines marked tested-by=readme_posix_examples that are not
    the tarball's or Verify's."""
    return [line for block in machinery.readme.blocks(readme, "readme_posix_examples")
            if not apart(block) for line in block.lines]


def run_example(line, program):
    """Runs one example as its claim's check runs it: a Failure saying what
    went wrong, the line first."""
    match = re.match(r"^(.*?)\s+#\s+(.*)$", line)
    if not match:
        fail(f"{line!r}: an example with no comment saying what it does")
    command, claim = match.groups()
    if claim not in CLAIMS:
        fail(f"{line!r}: no check for the claim '{claim}'")
    try:
        run_claim(claim, command, program, line)
    except Failure as failure:
        fail(f"{line!r}: {failure}")


def run_examples(readme, program):
    """Every example, in order, up to the first that fails."""
    examples = posix_examples(readme)
    if not examples:  # the README's fault, which a wrong program's refusal must not be taken for
        fail("README.md marks no examples tested-by=readme_posix_examples")
    for line in examples:
        run_example(line, program)


def run_claim(claim, command, program, said):
    """Runs the command as the claim's check runs it, in a folder of its own
    (said: what the line printed once it holds names)."""
    check, after, *before = CLAIMS[claim]
    with tempfile.TemporaryDirectory() as work:
        started = time.monotonic()
        example = Example("".join(before) + command + after, program, work)
        try:
            check(example, command)
            print(f"{said} ({time.monotonic() - started:.1f} s)")
        finally:
            example.end()


def stated_statuses(readme_path):
    """The status each signal gives, as the README's table states it, and
    SIGKILL's, that a stop ends in where no init is in front of the program
    in a container, as the document beside it states it."""
    text = open(readme_path, encoding="utf-8").read()
    table = {name: int(status) for name, status in machinery.readme.matches(text, "signal-statuses")}
    if not table:
        fail("README.md has no table of statuses by signal")
    killed = machinery.readme.stated(os.path.dirname(readme_path), "sigkill-status")
    if not killed:
        fail(f"{machinery.readme.CONTAINERS} no longer states the fact sigkill-status: what a stop with no init "
             "would end in")
    return {**table, "SIGKILL": int(killed[0][0])}


def manual_statuses(readme, manual):
    """The manual page's EXIT STATUS, as a map from signal to status, against
    the README's table: a Failure where they differ."""
    table = {name: int(status) for name, status in machinery.readme.matches(readme, "signal-statuses")}
    section = re.search(r"^\.SH EXIT STATUS\n((?:(?!\.SH).*\n)*)", manual, re.MULTILINE)
    page = {}
    if section:
        for status, text in re.findall(r"^\.B (\d+)\n((?:(?!\.TP|\.SH).*\n)*)", section.group(1), re.MULTILINE):
            for name in re.findall(r"SIG[A-Z]+", text):
                page[name] = int(status)
    if not table or page != table:
        fail(f"the manual page's EXIT STATUS gives {page}, README.md {table}")


def signal_status(name, status, program):
    """The status a shell reports once the program is ended by the signal,
    against the one stated: a Failure where it differs."""
    environment = dict(os.environ, PATH=os.path.dirname(program) + os.pathsep + os.environ["PATH"])
    said, out = os.pipe()
    shell = Kept(["bash", "-c", 'heartbeat >/dev/null; echo "$?"'], "/", environment, stdout=out)
    os.close(out)
    try:
        deadline = time.monotonic() + PATIENCE
        started = []
        while not started:
            started = [pid for pid in shell.tree() if is_program(pid, program)]
            if time.monotonic() > deadline:
                fail(f"{name}: heartbeat did not start within {PATIENCE} s")
            time.sleep(0.05)
        os.kill(started[0], getattr(signal, name))
        reported = b""
        while time.monotonic() < deadline:
            if select.select([said], [], [], 0.1)[0]:
                chunk = os.read(said, 64)
                if not chunk:
                    break
                reported += chunk
        if reported.strip() != str(status).encode():
            shown = reported.decode().strip() or "(none)"
            fail(f"{name} gives status {shown} in bash, not {status} as README.md says")
    finally:
        shell.end()
        os.close(said)


# The cmd examples wine can show, by the line as the README prints it: cmd's
# own output (wine's console is the test's pipe) or the file it redirects
# to. start /affinity is left out: wine takes the mask and does not apply it
# (windows_lines.py checks its form).
CMD_EXAMPLES = {
    "heartbeat.exe": None,
    "heartbeat.exe > beats.log": "beats.log",
    "start /affinity 1 heartbeat.exe": False,
}


def run_cmd_example(readme, line, program, wine):
    """One cmd example of CMD_EXAMPLES that wine can show, under wine: its
    first lines, where it writes them, as the README states them."""
    if line not in CMD_EXAMPLES:
        fail(f"{line!r}: no check for this cmd example")
    into = CMD_EXAMPLES[line]
    with tempfile.TemporaryDirectory() as work:
        os.symlink(program, os.path.join(work, "heartbeat.exe"))
        output = os.path.join(work, "cmd.out")
        out = os.open(output, os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
        # wine starts the program apart from cmd, and leaves it to the
        # keeper as an orphan: the keeper ends it with the example.
        shell = Kept([wine, "cmd", "/c", line], work, dict(os.environ), stdout=out)
        os.close(out)
        shown = os.path.join(work, into) if into else output
        try:
            deadline = time.monotonic() + PATIENCE
            first = (START + LINE).encode()
            got = b""
            while got != first:
                if os.path.exists(shown):
                    with open(shown, "rb") as written:
                        got = written.read(len(first))
                if not first.startswith(got) or time.monotonic() > deadline:
                    fail(f"{line!r}: {into or 'cmd'} shows {got!r} within {PATIENCE} s, not its first lines")
                time.sleep(0.1)
        finally:
            shell.end()
        try:
            first_lines_as_stated(readme, "Windows", got)
        except Failure as failure:
            fail(f"{line!r}: {failure}")


def control_c_status(readme, compiler):
    """The README's status after Ctrl+C against the value the Windows
    headers give its name, as this build's compiler reads them, and its
    decimal form against that value as a signed 32-bit number, which is how
    cmd and PowerShell show a status: a Failure
    names the first thing wrong. Under wine
    the program's own end cannot show it: wine's status after a Ctrl+C is 0."""
    stated = machinery.readme.matches(readme, "control-c-status")
    if not stated:
        fail("README.md no longer states the fact control-c-status")
    name, value, shown = stated[0]
    expanded = subprocess.run([compiler, "-E", "-P", "-x", "c++", "-include", "windows.h", "-"], input=f"{name}\n",
                              capture_output=True, text=True, timeout=120)
    expansion = (expanded.stdout.strip().splitlines() or [""])[-1]
    defined = re.findall(r"0x[0-9A-Fa-f]+", expansion)
    if expanded.returncode != 0 or len(defined) != 1:
        fail(f"{compiler} does not expand {name} from windows.h to a number: {expanded.stderr[-300:] or expansion}")
    if int(value, 16) != int(defined[0], 16):
        fail(f"README.md says {name} is {value}; the Windows headers ({compiler}) define it as {defined[0]}")
    signed = int(value, 16) - (1 << 32 if int(value, 16) >= 1 << 31 else 0)
    if int(shown) != signed:
        fail(f"README.md says cmd and PowerShell show {value} as {shown}; as a signed 32-bit status it is {signed}")
    print(f"{name} is {value} in the Windows headers, and cmd and PowerShell show it as {shown}, "
          "as README.md says")


LINE_ENDS = {"LF": b"\n", "CR LF": b"\r\n"}


def first_lines_as_stated(readme, system, written):
    """What README.md states of the first two lines on system (Linux,
    Windows), against the bytes the program wrote: a Failure names the first thing
    wrong."""
    # The two lines' texts, and for each system its line end and the lines'
    # lengths with it.
    stated = machinery.readme.matches(readme, "exact-bytes")
    if not stated:
        fail("README.md no longer states the fact exact-bytes")
    linux_end, windows_end, start, linux_start, windows_start, progress, linux_progress, windows_progress = stated[0]
    end, *lengths = (linux_end, linux_start, linux_progress) if system == "Linux" else (
        windows_end, windows_start, windows_progress)
    lengths = [int(length) for length in lengths]
    lines = re.findall(rb"[^\n]*\n", written)[:2]
    if [len(line) for line in lines] != lengths:
        fail(f"README.md says the first lines on {system} are {lengths[0]} and {lengths[1]} bytes; the program's "
                f"are {' and '.join(str(len(line)) for line in lines) or 'none'}: {lines!r}")
    if lines != [text.encode() + LINE_ENDS[end] for text in (start, progress)]:
        fail(f"README.md says `{start}` and `{progress}`, each ending in {end}, on {system}; "
                f"the program wrote {lines!r}")
    if system == "Linux" and not all(len(line) < select.PIPE_BUF for line in lines):
        fail(f"README.md says each line is far less than PIPE_BUF ({select.PIPE_BUF}) bytes; the program's: {lines!r}")
    print(f"the program's first lines on {system} are {' and '.join(map(str, lengths))} bytes, "
          f"each ending in {end}, as README.md says: {lines!r}")


def first_lines(program):
    """The bytes the program has written to a file once it holds two lines,
    or after PATIENCE seconds."""
    with tempfile.TemporaryDirectory() as work:
        path = os.path.join(work, "written")
        out = os.open(path, os.O_WRONLY | os.O_CREAT)
        kept = Kept([program], work, dict(os.environ), stdout=out)
        os.close(out)
        try:
            deadline = time.monotonic() + PATIENCE
            while True:
                with open(path, "rb") as file:
                    written = file.read(4096)
                if written.count(b"\n") >= 2 or time.monotonic() > deadline:
                    return written
                time.sleep(0.05)
        finally:
            kept.end()


def tarball_lines(readme, manual, tarball):
    """The static tarball's lines under Install and Uninstall, as printed, in
    a mount namespace of the test's own with an empty /usr/local/bin and
    /usr/local/share/man and a new home, against the build's tarball: the
    program and its manual page installed for everyone and for the user,
    `man heartbeat` at the user's next login showing the user's, and both
    removed. A Failure names the first thing wrong."""
    block = next((block.lines for block in machinery.readme.blocks(readme, "readme_posix_examples")
                  if unpacking(block)), [])
    pages = next((block.lines for block in machinery.readme.blocks(readme, "readme_posix_examples")
                  if installing_manual(block)), [])
    removals = [removal for (removal,) in machinery.readme.matches(readme, "tarball-removals")]
    if len(block) != 3 or len(removals) != 2 or len(pages) != 3 or pages[2] != "man heartbeat":
        fail(f"README.md's static tarball lines are not an unpacking, two installs, the manual page's two installs "
                f"and man heartbeat, and their removals: {block}, {pages}, {removals}")
    name = re.search(r"^\.SH NAME\n(.*)$", manual, re.MULTILINE)
    title = " ".join(name.group(1).replace("\\-", "-").split()) if name else "(the manual page has no NAME)"
    with tempfile.TemporaryDirectory() as work:
        if not os.path.isfile(tarball):
            fail(f"no tarball {tarball} to try the lines on")
        shutil.copy(tarball, work)
        # The lines name amd64's tarball of this version, standing for the
        # machine's own.
        printed = re.search(r"cpu-heartbeat-\S+?\.tar\.gz", block[0]).group(0)[:-len(".tar.gz")]
        stem = os.path.basename(tarball)[:-len(".tar.gz")]
        amd64 = re.sub(r"-linux-[^-]+$", "-linux-amd64", stem)
        if printed != amd64:
            fail(f"README.md's static tarball lines name {printed}, not this version's amd64 tarball, {amd64}")
        block = [line.replace(printed, stem) for line in block]
        pages = [line.replace(printed, stem) for line in pages]
        os.chmod(work, 0o755)
        home = os.path.join(work, "home")
        os.mkdir(home)
        shutil.copy("/etc/skel/.profile", home)
        # A user's lines run as a user where the test is root.
        as_user = ""
        if os.geteuid() == 0:
            os.chown(home, 65534, 65534)
            os.chown(os.path.join(home, ".profile"), 65534, 65534)
            as_user = "setpriv --reuid=65534 --regid=65534 --clear-groups"
        for_everyone, for_one = block[1].split("#")[0].strip(), block[2].split("#")[0].strip()
        first = len(machinery.program.FIRST_LINES["linux"])
        script = f"""set -eu
mount -t tmpfs tmpfs /usr/local/bin
mount -t tmpfs tmpfs /usr/local/share/man
sudo() {{ "$@"; }}
export HOME='{home}' PATH=/usr/local/bin:/usr/bin:/bin
{block[0]}
{for_everyone}
{as_user} bash -c {shlex.quote(for_one)}
for installed in /usr/local/bin/heartbeat ~/.local/bin/heartbeat; do
    echo "installed: $installed $(stat -c %a "$installed")"
    cmp "$installed" {shlex.quote(stem)}/bin/heartbeat
done
echo "on PATH: $(command -v heartbeat)"
echo "at the next login: $({as_user} env -i HOME="$HOME" bash -l -c 'command -v heartbeat')"
heartbeat > first-lines & started=$!
for _ in $(seq 100); do [ "$(stat -c %s first-lines 2>/dev/null)" -ge {first} ] 2>/dev/null && break; sleep 0.1; done
kill -KILL "$started"
echo "it writes: $(head -c {first} first-lines | tr '\\n' '|')"
{pages[0]}
{as_user} bash -c {shlex.quote(pages[1])}
for installed in /usr/local/share/man/man1/heartbeat.1 ~/.local/share/man/man1/heartbeat.1; do
    echo "installed: $installed $(stat -c %a "$installed")"
    cmp "$installed" {shlex.quote(stem)}/share/man/man1/heartbeat.1
done
echo "man finds: $({as_user} env -i HOME="$HOME" bash -l -c 'man -w heartbeat')"
shown=$({as_user} env -i HOME="$HOME" MANWIDTH=200 bash -l -c {shlex.quote(pages[2])})
echo "man shows: $(printf '%s\\n' "$shown" | grep -A 1 '^NAME' | tail -n 1 | tr -s ' ' | sed 's/^ //')"
{removals[0]}
{as_user} bash -c {shlex.quote(removals[1])}
ls /usr/local/bin ~/.local/bin /usr/local/share/man/man1 ~/.local/share/man/man1 | sed 's/^/left: /'
"""
        namespace = ["unshare", "--mount", "--propagation", "private"]
        if os.geteuid() != 0:
            namespace[1:1] = ["--user", "--map-root-user"]
        status, shown = shell(script, work, through=namespace)
        user_bin = os.path.join(home, ".local/bin/heartbeat")
        wanted = [
            "installed: /usr/local/bin/heartbeat 755",
            f"installed: {user_bin} 755",
            "on PATH: /usr/local/bin/heartbeat",
            f"at the next login: {user_bin}",
            f"it writes: {machinery.program.START}|{machinery.program.PROGRESS}|",
            "installed: /usr/local/share/man/man1/heartbeat.1 644",
            f"installed: {home}/.local/share/man/man1/heartbeat.1 644",
            f"man finds: {home}/.local/share/man/man1/heartbeat.1",
            f"man shows: {title}",
            "left: /usr/local/bin:",
            f"left: {os.path.dirname(user_bin)}:",
            "left: /usr/local/share/man/man1:",
            f"left: {home}/.local/share/man/man1:",
        ]
        for want in wanted:
            if want not in shown.splitlines():
                fail(f"the static tarball's lines: no {want!r} in what they showed:\n{shown}")
        if status != 0 or "left: heartbeat" in shown:
            fail(f"the static tarball's lines ended with status {status}:\n{shown}")
        print(f"in a namespace of its own: {block[0]}; {for_everyone}; {for_one}; {'; '.join(pages)}; "
              f"{'; '.join(removals)}")


# --- The lines of the tarball's folder, Verify and the manual page ----------

def shell(script, work, environment=None, through=()):
    """A script run by bash in the folder, as a user's shell would (through
    a command that runs it, such as unshare, where given): its status and
    what it wrote, both streams; None for the status if it had not ended
    within PATIENCE seconds."""
    said, out = os.pipe()
    kept = Kept([*through, "bash", "-c", script], work, dict(os.environ, **(environment or {})), stdout=out, stderr=out)
    os.close(out)
    shown, deadline = b"", time.monotonic() + PATIENCE
    try:
        while time.monotonic() < deadline:
            if select.select([said], [], [], 0.1)[0]:
                chunk = os.read(said, 65536)
                if not chunk:
                    break
                shown += chunk
        while kept.poll() is None and time.monotonic() < deadline:
            time.sleep(0.05)
        status = kept.poll()
    finally:
        kept.end()
        os.close(said)
    return (os.waitstatus_to_exitcode(status) if status is not None else None), shown.decode(errors="replace")


def verify_line(readme, tarball):
    """Verify's line as printed, in a folder of release files with the
    SHA256SUMS scripts/package makes (machinery/handoffs.py's release_sums): each file
    there says OK, and one that was not downloaded is passed over; then the
    tarball corrupted by one byte must fail. A Failure names the first thing wrong."""
    found = [block.lines for block in machinery.readme.blocks(readme, "readme_posix_examples") if verifying(block)]
    if len(found) != 1 or len(found[0]) != 1:
        fail(f"README.md's Verify is not one marked sha256sum line: {found}")
    line = found[0][0]
    with tempfile.TemporaryDirectory() as work:
        if not os.path.isfile(tarball):
            fail(f"no tarball {tarball} to check the sums of")
        name = os.path.basename(tarball)
        shutil.copy(tarball, work)
        # Two more release files; the user downloads one of them.
        for other in ("cpu-heartbeat-1.0.0-oci.tar", "cpu-heartbeat-1.0.0-windows-x64.zip"):
            with open(os.path.join(work, other), "wb") as file:
                file.write(other.encode() * 1000)
        release_sums(work)
        os.remove(os.path.join(work, "cpu-heartbeat-1.0.0-windows-x64.zip"))
        status, shown = shell(line, work)
        checked = sorted(shown.splitlines())
        wanted = sorted(f"{file}: OK" for file in (name, "cpu-heartbeat-1.0.0-oci.tar"))
        if status != 0 or checked != wanted:
            fail(f"{line!r} with a file not downloaded: status {status}, it says {checked}, not {wanted}")
        with open(os.path.join(work, name), "r+b") as file:
            first = file.read(1)
            file.seek(0)
            file.write(bytes([first[0] ^ 1]))
        status, shown = shell(line, work)
        if status in (0, None) or f"{name}: FAILED" not in shown.splitlines():
            fail(f"{line!r} with {name} corrupted: status {status}, it says {shown!r}; it must fail it")
    print(f"{line}: each file there says OK, one not downloaded is passed over, a corrupted one fails")


def manual_in_folder(readme, manual, tarball):
    """The static tarball's `man -l` line as printed, in the folder the
    tarball unpacks to: man must show the manual page's NAME.: a Failure
    names the first thing wrong."""
    lines = [line for block in machinery.readme.blocks(readme, "readme_posix_examples") if reading_manual(block)
             for line in block.lines]
    name = re.search(r"^\.SH NAME\n(.*)$", manual, re.MULTILINE)
    if len(lines) != 1 or not name:
        fail(f"README.md marks {len(lines)} man -l lines tested-by=readme_posix_examples, not one")
    line, title = lines[0], " ".join(name.group(1).replace("\\-", "-").split())
    with tempfile.TemporaryDirectory() as work:
        stem = os.path.basename(tarball)[:-len(".tar.gz")]
        printed = re.search(r"cpu-heartbeat-[^/]+", line).group(0)
        status, shown = shell(f"tar -xzf {shlex.quote(tarball)} && {line.replace(printed, stem)}", work,
                              {"MANWIDTH": "80"})
        if status != 0 or title not in " ".join(shown.split()):
            fail(f"{line!r}: status {status}, and no {title!r} in what it shows:\n{shown[:600]}")
    print(f"{line} shows the manual page: {title}")


def spelt_alike(one, other):
    """Whether two command lines are the same but for spaces and double quotes."""
    return re.sub(r'[\s"]', "", one) == re.sub(r'[\s"]', "", other)


def manual_examples(readme, manual, program):
    """The manual page's examples as printed, each with the check of the
    README's example that is the same line but for spaces and quotes: a
    Failure names the first thing wrong."""
    ours = [line for block in machinery.readme.blocks(readme, "readme_posix_examples")
            if not apart(block) for line in block.lines]
    claims = [re.match(r"^(.*?)\s+#\s+(.*)$", line).groups() for line in ours if "#" in line]
    examples = machinery.readme.commands(manual, "heartbeat.1", "readme_posix_examples")
    if not examples:
        fail("the manual page marks no examples tested-by=readme_posix_examples")
    for command in examples:
        twin = [claim for printed, claim in claims if spelt_alike(printed, command)]
        if not twin or twin[0] not in CLAIMS:
            fail(f"the manual page's {command!r}: the README has no example of that line to check it as")
        try:
            run_claim(twin[0], command, program, f"the manual page's {command}, as: {twin[0]}")
        except Failure as failure:
            fail(f"the manual page's {command!r}: {failure}")


def tarball_taken(readme):
    """What tarball_lines ran once it has passed: the unpacking block and the
    removals under Uninstall, which must be the ones marked for it."""
    block = next((block.lines for block in machinery.readme.blocks(readme, "readme_posix_examples")
                  if unpacking(block)), [])
    return block + [line for block in machinery.readme.blocks(readme, "readme_posix_examples")
                    if removing(block) or installing_manual(block) for line in block.lines]


def left_untaken(readme, manual):
    """The lines marked tested-by=readme_posix_examples, in the README or the
    manual page, that no step above takes: the examples, the manual page's
    examples, the tarball's lines, Verify's and the manual page's in the
    tarball's folder."""
    steps = [line for block in machinery.readme.blocks(readme, "readme_posix_examples")
             if verifying(block) or reading_manual(block) for line in block.lines]
    taken = set(posix_examples(readme) + tarball_taken(readme) + steps + machinery.readme.commands(
        manual, "heartbeat.1", "readme_posix_examples"))
    marked = machinery.readme.lines(readme, "readme_posix_examples") + machinery.readme.commands(
        readme, "README.md", "readme_posix_examples") + machinery.readme.commands(
        manual, "heartbeat.1", "readme_posix_examples")
    return [line for line in marked if line not in taken]


# What the examples' judge of a busy program must say of processes a user
# could tell apart: the program held up in its write by a reader that does
# not read (a starved pv, a stopped pager) counts; a program that sleeps, or
# one stopped by a signal, does not.
JUDGE_CASES = {
    "the program, its reader reading nothing": ("program", True),
    "a program that sleeps": (["sleep", "60"], False),
    "the program stopped by SIGSTOP": ("stopped", False),
}


def queued(fd):
    """The bytes waiting in a pipe, read from its read end."""
    return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0"))[0]


def judge_case(program, what, command, counts):
    """Whether busy() judges the case as JUDGE_CASES says: a Failure where
    not."""
    read_end, write_end = os.pipe()
    # The least room a pipe has, so that the program fills it at once.
    fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, 4096)
    kept = Kept([program] if command in ("program", "stopped") else command, "/", os.environ, stdout=write_end)
    os.close(write_end)
    try:
        if command == "stopped":
            os.kill(kept.pid, signal.SIGSTOP)
        elif command == "program":
            # Held up in its write: the pipe has no room for another line.
            full = time.monotonic() + PATIENCE
            while queued(read_end) + len(machinery.program.PROGRESS + "\n") <= 4096:
                if time.monotonic() > full:
                    fail(f"{what}: its pipe held {queued(read_end)} bytes after {PATIENCE} s, not yet full")
                time.sleep(0.01)
        try:
            judged_busy, line = True, busy(lambda: True, kept.pid)[kept.pid]
        except Failure as failure:
            judged_busy, line = False, str(failure)
    finally:
        kept.end()
        os.close(read_end)
    if judged_busy != counts:
        fail(f"{what}: judged {'busy' if judged_busy else 'not busy'} ({line})")
    print(f"{what}: judged {'busy' if counts else 'not busy'} ({line})")
