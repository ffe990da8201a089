"""Runs the README's examples for a POSIX shell as it prints them, each in a
terminal of its own as a user would type it, and checks that each does what
its comment says; then checks the exit status each signal gives, as the
README's table and the manual page's EXIT STATUS state it.

    readme_examples.py README.md heartbeat.1 DIRECTORY-OF-THE-PROGRAM [WINE]

With WINE, the README's examples for Windows cmd are run instead, under wine,
where wine can show what they do.

A command whose comment the table below does not know fails: a new or
changed claim needs a check of its own.
"""
import os
import pty
import re
import select
import signal
import subprocess
import sys
import tempfile
import time

START = "Starting\r\n"  # through a terminal, which turns LF into CR LF
LINE = "Another million\r\n"
DEADLINE = 60  # seconds to wait for any state; a state, not a speed
GRACE = 0.5  # how long a program that should have ended is given to end


class Failure(Exception):
    pass


def descendants(pid):
    """(pid, command name) of every live descendant of pid."""
    found, queue = [], [pid]
    while queue:
        parent = queue.pop()
        try:
            tasks = os.listdir(f"/proc/{parent}/task")
        except OSError:
            continue
        for task in tasks:
            try:
                with open(f"/proc/{parent}/task/{task}/children") as children:
                    for child in children.read().split():
                        queue.append(int(child))
                        found.append((int(child), command_name(int(child))))
            except OSError:
                pass
    return found


def command_name(pid):
    try:
        with open(f"/proc/{pid}/comm") as comm:
            return comm.read().strip()
    except OSError:
        return None


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


class Example:
    """One command line run by bash in a new terminal (pty), from a folder of
    its own, with the program first on PATH."""

    def __init__(self, script, program_dir, work):
        self.output = b""
        self.work = work
        pid, self.master = pty.fork()
        if pid == 0:
            os.chdir(work)
            os.environ["PATH"] = program_dir + os.pathsep + os.environ.get("PATH", "")
            os.execvp("bash", ["bash", "-c", script])
        self.pid = pid
        self.status = None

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

    def wait_for(self, what, condition):
        deadline = time.monotonic() + DEADLINE
        while not condition():
            if time.monotonic() > deadline:
                raise Failure(f"no {what} within {DEADLINE} s; the terminal shows:\n{self.text()[-600:]}")
            self.read()
            self.poll()
        return True

    def poll(self):
        if self.status is None:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.status = status
        return self.status

    def running(self):
        return self.poll() is None

    def shell_status(self):
        """The status a shell would report for it: 128 + the signal, or its exit."""
        if os.WIFSIGNALED(self.status):
            return 128 + os.WTERMSIG(self.status)
        return os.WEXITSTATUS(self.status)

    def ended(self):
        self.wait_for("end", lambda: not self.running())
        while self.read():
            pass
        return self.shell_status()

    def programs(self):
        """The pids of every heartbeat it has started, itself included."""
        tree = [(self.pid, command_name(self.pid))] + descendants(self.pid)
        return [pid for pid, name in tree if name == "heartbeat"]

    def ctrl_c(self):
        os.write(self.master, b"\x03")

    def type_line(self):
        os.write(self.master, b"\n")

    def end(self):
        if self.running():
            os.killpg(self.pid, signal.SIGKILL)
            self.ended()
        os.close(self.master)


def busy(pid):
    """Whether the process uses processor time while it is watched."""
    before = cpu_ticks(pid)
    deadline = time.monotonic() + DEADLINE
    while cpu_ticks(pid) < before + 5:  # 5 clock ticks: 50 ms of processor time
        if time.monotonic() > deadline:
            raise Failure(f"process {pid} is not counting: no processor time in {DEADLINE} s")
        time.sleep(0.05)
    return True


def whole_lines(text, ending="\n"):
    """The text is the start line and progress lines, and nothing else."""
    return text.startswith(START.replace("\r\n", ending)) and not text.replace(
        START.replace("\r\n", ending), "", 1).replace(LINE.replace("\r\n", ending), "")


def progress_lines(text):
    return text.count(LINE)


def expect(condition, message):
    if not condition:
        raise Failure(message)


def one_program(example):
    example.wait_for("heartbeat process", lambda: len(example.programs()) == 1)
    return example.programs()[0]


def expect_status(example, status, how):
    got = example.ended()
    expect(got == status, f"{how} gave status {got}, not {status}; the terminal shows:\n{example.text()[-300:]}")


def shown_lines(example):
    return example.text().replace("^C", "")


# Each check gets the example running and returns once the comment's claim
# has been seen to hold.
def lines_in_terminal_until_ctrl_c(example, command):
    example.wait_for("start line and progress line", lambda: progress_lines(example.text()) >= 1)
    example.ctrl_c()
    expect_status(example, 130, "Ctrl+C")
    expect(whole_lines(shown_lines(example), "\r\n"), f"the terminal shows more than its lines:\n{example.text()[-300:]}")


def four_lines_then_silence(example, command):
    four = START + LINE * 3
    example.wait_for("four lines", lambda: len(example.output) >= len(four))
    # head has gone once it has its lines; heartbeat is left counting.
    example.wait_for("head to end", lambda: all(command_name(pid) != "head" for pid, _ in descendants(example.pid)))
    time.sleep(GRACE)
    example.read()
    expect(example.running(), f"the prompt came back once head had ended (status {example.poll()})")
    busy(one_program(example))
    expect(example.text() == four, f"the terminal shows {example.text()!r}, not four lines")
    example.ctrl_c()
    expect_status(example, 130, "Ctrl+C")


def background_until_kill(example, command, hangup=False):
    example.wait_for("the job's pid", lambda: re.search(r"pid (\d+)\r\n", example.text()))
    pid = int(re.search(r"pid (\d+)\r\n", example.text()).group(1))
    log = os.path.join(example.work, "beats.log")
    example.wait_for("lines in beats.log", lambda: os.path.exists(log) and os.path.getsize(log) >= 25)
    busy(pid)
    if hangup:
        os.kill(pid, signal.SIGHUP)
        time.sleep(GRACE)
        expect(command_name(pid) == "heartbeat", "a hangup ended it")
        busy(pid)
    example.type_line()  # the shell goes on: kill %1
    example.wait_for("the job's status", lambda: re.search(r"status (\d+)\r\n", example.text()))
    status = int(re.search(r"status (\d+)\r\n", example.text()).group(1))
    expect(status == 143, f"kill %1 gave status {status}, not 143")
    with open(log) as beats:
        expect(whole_lines(beats.read()), "beats.log holds more than whole lines")


def line_rate(example, command, copies=1):
    if copies > 1:
        example.wait_for(f"{copies} copies", lambda: len(example.programs()) == copies)
        for pid in example.programs():
            busy(pid)
    # pv's display: "... [3.21k/s] ..." once a second.
    rate = re.compile(r"\[\s*([0-9.]+)([kMG]?)/s\s*\]")

    def shown():
        return any(float(value) > 0 for value, _ in rate.findall(example.text()))

    example.wait_for("line rate", shown)
    # The pipeline's status is pv's own; what counts is that all of it ends.
    example.ctrl_c()
    example.ended()


def load_on_cpu_0(example, command):
    pid = one_program(example)
    with open(f"/proc/{pid}/status") as status:
        allowed = re.search(r"Cpus_allowed_list:\s*(\S+)", status.read()).group(1)
    expect(allowed == "0", f"it may run on CPUs {allowed}, not on CPU 0 alone")
    busy(pid)
    example.ctrl_c()
    expect_status(example, 130, "Ctrl+C")


def three_seconds_then_124(example, command):
    expect_status(example, 124, "timeout")
    with open(os.path.join(example.work, "beats.log")) as beats:
        written = beats.read()
    expect(whole_lines(written) and written.count("\n") >= 2, f"beats.log holds {written[:60]!r}")


# What a comment claims, and the check that shows it. A background job gets a
# few more lines of shell after it, as a user would type them after it.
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
}


def code_block(text, heading):
    match = re.search(rf"^{re.escape(heading)}\n(?:.*\n)*?```\n((?:.*\n)*?)```", text, re.MULTILINE)
    if not match:
        raise Failure(f"README.md has no code block under '{heading}'")
    return match.group(1).splitlines()


def run_examples(readme, program_dir):
    failures = []
    examples = code_block(readme, "### In a POSIX shell")
    for line in examples:
        match = re.match(r"^(.*?)\s+#\s+(.*)$", line)
        if not match:
            failures.append(f"{line!r}: an example with no comment saying what it does")
            continue
        command, claim = match.groups()
        if claim not in CLAIMS:
            failures.append(f"{line!r}: no check for the claim '{claim}'")
            continue
        check, after = CLAIMS[claim]
        with tempfile.TemporaryDirectory() as work:
            started = time.monotonic()
            example = Example(command + after, program_dir, work)
            try:
                check(example, command)
                print(f"ok ({time.monotonic() - started:.1f} s): {line}")
            except Failure as failure:
                failures.append(f"{line!r}: {failure}")
            finally:
                example.end()
    return failures


def signal_statuses(readme, manual, program_dir):
    """The README's table and the manual page's EXIT STATUS, each as a map from
    signal to status, and what a shell reports for each signal."""
    failures = []
    table = dict((name, int(status)) for name, status in
                 re.findall(r"^\|[^|\n]*\((SIG[A-Z]+)\)[^|\n]*\|\s*(\d+)\s*\|$", readme, re.MULTILINE))
    section = re.search(r"^\.SH EXIT STATUS\n((?:(?!\.SH).*\n)*)", manual, re.MULTILINE)
    page = {}
    if section:
        for status, text in re.findall(r"^\.B (\d+)\n((?:(?!\.TP|\.SH).*\n)*)", section.group(1), re.MULTILINE):
            for name in re.findall(r"SIG[A-Z]+", text):
                page[name] = int(status)
    if not table:
        failures.append("README.md has no table of statuses by signal")
    if page != table:
        failures.append(f"the manual page's EXIT STATUS gives {page}, README.md {table}")
    for name, status in sorted(table.items()):
        # The status a shell reports once the program is ended by the signal.
        shell = subprocess.Popen(["bash", "-c", 'heartbeat >/dev/null; echo "$?"'], stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, text=True, start_new_session=True,
                                 env=dict(os.environ, PATH=program_dir + os.pathsep + os.environ["PATH"]))
        try:
            deadline = time.monotonic() + DEADLINE
            while not [pid for pid, comm in descendants(shell.pid) if comm == "heartbeat"]:
                if time.monotonic() > deadline:
                    raise Failure("heartbeat did not start")
                time.sleep(0.05)
            program = [pid for pid, comm in descendants(shell.pid) if comm == "heartbeat"][0]
            os.kill(program, getattr(signal, name))
            reported = int(shell.communicate(timeout=DEADLINE)[0])
            if reported != status:
                failures.append(f"{name} gives status {reported} in bash, not {status} as README.md says")
            else:
                print(f"ok: {name} gives status {status}")
        except (Failure, subprocess.TimeoutExpired, ValueError) as failure:
            failures.append(f"{name}: {failure}")
        finally:
            if shell.poll() is None:
                os.killpg(shell.pid, signal.SIGKILL)
                shell.wait()
    return failures


def wine_programs(mark):
    """The pids of the heartbeat.exe processes whose environment carries
    mark: wine starts every Windows process apart from the one that asked
    for it, and passes the environment on. The mark keeps the programs of
    other tests in the same wine prefix out."""
    found = []
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/environ", "rb") as environ:
                if mark.encode() not in environ.read().split(b"\0"):
                    continue
            with open(f"/proc/{entry}/cmdline", "rb") as cmdline:
                if cmdline.read().split(b"\0")[0].lower().endswith(b"heartbeat.exe"):
                    found.append(int(entry))
        except (OSError, ValueError):
            pass
    return found


# The cmd examples wine can show, by the line as the README prints it: cmd's
# own output (wine's console is the test's pipe) or the file it redirects
# to. start /affinity is left out: wine takes the mask and does not apply it.
CMD_EXAMPLES = {
    "heartbeat.exe": None,
    "heartbeat.exe > beats.log": "beats.log",
    "start /affinity 1 heartbeat.exe": False,
}


def run_cmd_examples(readme, program_dir, wine):
    failures = []
    mark = f"HEARTBEAT_README_EXAMPLE={os.getpid()}"
    environment = dict(os.environ, HEARTBEAT_README_EXAMPLE=str(os.getpid()))
    for line in code_block(readme, "### In Windows cmd"):
        if line not in CMD_EXAMPLES:
            failures.append(f"{line!r}: no check for this cmd example")
            continue
        into = CMD_EXAMPLES[line]
        if into is False:
            print(f"not tried under wine: {line}")
            continue
        with tempfile.TemporaryDirectory() as work:
            os.symlink(os.path.join(program_dir, "heartbeat.exe"), os.path.join(work, "heartbeat.exe"))
            output = os.path.join(work, "cmd.out")
            with open(output, "wb") as out:
                shell = subprocess.Popen([wine, "cmd", "/c", line], cwd=work, env=environment,
                                         stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.DEVNULL)
            shown = os.path.join(work, into) if into else output
            try:
                deadline = time.monotonic() + DEADLINE
                first = (START + LINE).encode()
                while not (os.path.exists(shown) and open(shown, "rb").read(len(first)) == first):
                    if time.monotonic() > deadline:
                        got = open(shown, "rb").read(60) if os.path.exists(shown) else b"(no file)"
                        raise Failure(f"{into or 'cmd'} shows {got!r}, not its first lines")
                    time.sleep(0.1)
                print(f"ok under wine: {line}")
            except Failure as failure:
                failures.append(f"{line!r}: {failure}")
            finally:
                for pid in wine_programs(mark):
                    os.kill(pid, signal.SIGKILL)
                try:
                    shell.wait(timeout=DEADLINE)
                except subprocess.TimeoutExpired:
                    shell.kill()
                    shell.wait()
    return failures


def main(readme_path, manual_path, program_dir, wine=None):
    program_dir = os.path.abspath(program_dir)
    with open(readme_path) as file:
        readme = file.read()
    with open(manual_path) as file:
        manual = file.read()
    try:
        if wine:
            failures = run_cmd_examples(readme, program_dir, wine)
        else:
            failures = run_examples(readme, program_dir)
    except Failure as failure:
        failures = [str(failure)]
    if not wine:
        failures += signal_statuses(readme, manual, program_dir)
    for failure in failures:
        print(f"FAILED: {failure}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
