"""What ctest hands the README's checks (tests/CMakeLists.txt): the README,
the build's manual page and program, child_process's judge of busy, the
build's tarball, wine and the compiler, each as an option. A check whose
option was not given is skipped, saying which: a build that makes no
tarball, or a plain `pytest` of the whole tree."""
from pathlib import Path

import pytest

import examples
from machinery import ROOT

OPTIONS = {
    "--readme-file": "the README, whose folder holds the documents beside it",
    "--readme-manual": "the manual page the build made (heartbeat.1)",
    "--readme-program": "the build's program",
    "--readme-watcher": "child_process's heartbeat_watch_activity, the judge of busy",
    "--readme-tarball": "the static tarball the build made (archive_made)",
    "--readme-wine": "wine's loader, which runs the build's Windows program",
    "--readme-compiler": "the build's compiler, which reads the Windows headers",
}


def pytest_addoption(parser):
    group = parser.getgroup("readme", "the README's checks")
    for option, what in OPTIONS.items():
        group.addoption(option, default=str(ROOT / "README.md") if option == "--readme-file" else None, help=what)


def given(request, option):
    """The path the option names, or the test skipped for the want of it."""
    value = request.config.getoption(option, default=None)
    if value is None:
        pytest.skip(f"needs {option}: {OPTIONS[option]} (ctest hands it)")
    return Path(value).absolute()


@pytest.fixture
def readme(request):
    """The README's text; the examples read the documents beside it from
    its folder."""
    path = given(request, "--readme-file")
    examples.README = str(path)
    return path.read_text(encoding="utf-8")


@pytest.fixture
def manual(request):
    return given(request, "--readme-manual").read_text(encoding="utf-8")


@pytest.fixture
def program(request):
    return str(given(request, "--readme-program"))


@pytest.fixture
def watcher(request):
    """The judge every example's claim of a busy program asks."""
    examples.WATCHER = str(given(request, "--readme-watcher"))
    return examples.WATCHER


@pytest.fixture
def tarball(request):
    return str(given(request, "--readme-tarball"))


@pytest.fixture
def wine(request):
    return str(given(request, "--readme-wine"))


@pytest.fixture
def compiler(request):
    return str(given(request, "--readme-compiler"))

