"""The README's examples for Windows cmd, as far as wine can show them, with
the build's Windows program: the first lines each writes, as the README's
Exact bytes for Windows state them; and the status after Ctrl+C the README
gives, against the Windows headers (ctest: readme_cmd_examples)."""
from pathlib import Path

import pytest

import examples
import machinery.readme


def pytest_generate_tests(metafunc):
    """Each cmd line of the README is a case of its own."""
    if "line" in metafunc.fixturenames:
        text = Path(metafunc.config.getoption("--readme-file")).read_text(encoding="utf-8")
        metafunc.parametrize("line", machinery.readme.lines(text, "readme_cmd_examples"))


def test_cmd_example(line, readme, program, wine):
    if examples.CMD_EXAMPLES.get(line) is False:
        pytest.skip("wine takes start's mask and does not apply it: test_windows_lines checks its form")
    examples.run_cmd_example(readme, line, program, wine)


def test_control_c_status(readme, compiler):
    examples.control_c_status(readme, compiler)
