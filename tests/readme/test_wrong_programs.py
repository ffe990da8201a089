"""The README's examples given programs that are wrong in ways a user would
see: each must be refused, with the failure of the example that shows it;
and the examples' judge of busy asked of processes a user could tell apart
(ctest: readme_posix_examples_refuse_wrong_programs)."""
from shlex import quote

import pytest

import examples
from machinery.program import PROGRESS, START
from machinery.run import Failure

# Programs that are not the program, each wrong in a way a user would see,
# and what the examples say of it: the first example, which shows the
# lines in a terminal, fails all but two, which the second, the first four
# lines through head, tells apart: lines that never reach head, and a rest
# once the lines are out, which the judge of busy sees.
FIRST = r"^'heartbeat +# lines in a terminal; Ctrl\+C ends it': "
SECOND = r"^'heartbeat \| head -n 4 +# four lines, then silence: it counts on until Ctrl\+C': "
# Each is written from the program's own lines (machinery/program.py).
STARTS, PROGRESSES = f"echo {quote(START)}", f"echo {quote(PROGRESS)}"
MISSPELT = PROGRESS[:-4] + PROGRESS[-3:]  # a letter left out
HALVES = PROGRESS[:len(PROGRESS) // 2], PROGRESS[len(PROGRESS) // 2:]
WRONG_PROGRAMS = [
    ("a misspelt progress line", f"{STARTS}; while :; do echo {quote(MISSPELT)}; done",
     FIRST + "while waiting for start line and progress line"),
    ("no line at all", "while :; do :; done", FIRST + "no start line and progress line within"),
    # Its lines reach the terminal past head, or head never ends: whichever
    # the check sees first, each is this fault's.
    ("its lines on standard error", f"{STARTS} >&2; while :; do {PROGRESSES} >&2; done",
     SECOND + "(no head to end within|the terminal shows .*, not four lines$)"),
    ("an end of its own", f"{STARTS}; {PROGRESSES}", FIRST + "it ended before Ctrl\\+C"),
    ("its lines written in halves",
     f"{STARTS}; while :; do printf %s {quote(HALVES[0])}; printf '%s\\n' {quote(HALVES[1])}; done",
     FIRST + "its writes were not whole lines"),
    ("a rest, not counting, once its first lines are out",
     f"{STARTS}; for i in 1 2 3; do {PROGRESSES}; done; while :; do sleep 1; done",
     SECOND + r"process \d+ is not counting: sleeps: "),
]


@pytest.mark.parametrize("what, body, refusal", WRONG_PROGRAMS, ids=[row[0] for row in WRONG_PROGRAMS])
def test_examples_refuse(what, body, refusal, readme, watcher, tmp_path):
    program = tmp_path / "heartbeat"
    program.write_text(f"#!/bin/sh\n{body}\n")
    program.chmod(0o755)
    with pytest.raises(Failure, match=refusal):
        examples.run_examples(readme, str(program))


@pytest.mark.parametrize("what, command, counts", [(what, *case) for what, case in examples.JUDGE_CASES.items()],
                         ids=list(examples.JUDGE_CASES))
def test_judge_of_busy(what, command, counts, program, watcher):
    examples.judge_case(program, what, command, counts)
