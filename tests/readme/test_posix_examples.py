"""The README's examples for a POSIX shell, run as it prints them with this
build's program, each in a terminal of its own, and each holding to the
claim its comment makes; the first lines' bytes, the exit status each
signal gives and the manual page's examples, as the README and the manual
page state them; and, given the build's tarball, its install, uninstall,
Verify and `man -l` lines (ctest: readme_posix_examples)."""
import math
from pathlib import Path

import pytest

import examples

# pv's own lines, as `pv -l -i 1 -f` printed them after a slow and a fast
# producer, and the rates they show.
PV_SAMPLES = [
    (" 115  0:00:01 [ 114 /s] [ <=>                ]", [114]),
    ("4.00  0:00:01 [3.95 /s] [ <=>                ]", [3.95]),
    ("0.00  0:00:01 [0.00 /s] [<=>                 ]", [0]),
    ("1.00  0:00:02 [ 399m/s] [ <=>                ]", [0.399]),
    ("5.02k 0:00:02 [3.04k/s] [  <=>               ]", [3040]),
    ("71.4M 0:00:01 [71.4M/s] [ <=>   ]\r 144M 0:00:02 [73.0M/s] [  <=>  ]", [71.4e6, 73.0e6]),
]


def pytest_generate_tests(metafunc):
    """Each of the README's examples is a case of its own, as is each signal
    whose status it states."""
    path = metafunc.config.getoption("--readme-file")
    if "example" in metafunc.fixturenames:
        metafunc.parametrize("example", examples.posix_examples(Path(path).read_text(encoding="utf-8")))
    if "signal_name" in metafunc.fixturenames:
        metafunc.parametrize("signal_name, status", sorted(examples.stated_statuses(path).items()))


@pytest.mark.parametrize("line, rates", PV_SAMPLES)
def test_pv_line_read(line, rates):
    """The line-rate claims read pv's rate from what it prints."""
    read = examples.pv_rates(line)
    assert len(read) == len(rates) and all(map(math.isclose, read, rates)), f"{line!r} reads as {read}, not {rates}"


def test_clock_rate_reads_as_megahertz(readme):
    examples.clock_rate(readme)


def test_example(example, program, watcher):
    examples.run_example(example, program)


def test_first_lines_on_linux(readme, program):
    examples.first_lines_as_stated(readme, "Linux", examples.first_lines(program))


def test_manual_page_gives_the_readmes_statuses(readme, manual):
    examples.manual_statuses(readme, manual)


def test_signal_status(signal_name, status, readme, program):
    examples.signal_status(signal_name, status, program)


def test_manual_page_examples(readme, manual, program, watcher):
    examples.manual_examples(readme, manual, program)


def test_tarball_lines(readme, manual, tarball):
    examples.tarball_lines(readme, manual, tarball)


def test_verify_line(readme, tarball):
    examples.verify_line(readme, tarball)


def test_manual_page_in_the_tarballs_folder(readme, manual, tarball):
    examples.manual_in_folder(readme, manual, tarball)


def test_every_marked_line_taken(readme, manual, tarball):
    """No line marked tested-by=readme_posix_examples falls between the
    steps above (the tarball's among them)."""
    left = examples.left_untaken(readme, manual)
    assert not left, f"marked tested-by=readme_posix_examples, but run by nothing here: {left}"
