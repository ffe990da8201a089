"""What ctest hands the Python checks of processes (tests/CMakeLists.txt):
the build's program, what starts it here, and child_process's judge of
busy."""
import pytest


def pytest_addoption(parser):
    group = parser.getgroup("process", "the Python checks of processes")
    group.addoption("--process-program", help="the build's program")
    group.addoption("--process-watcher", help="child_process's heartbeat_watch_activity, the judge of busy")
    group.addoption("--process-runner", default="",
                    help="what starts the target's programs here, its words separated by ',' (none: natively)")


def given(request, option):
    value = request.config.getoption(option, default=None)
    if value is None:
        pytest.skip(f"needs {option} (ctest hands it)")
    return value


@pytest.fixture
def program(request):
    return given(request, "--process-program")


@pytest.fixture
def runner(request):
    """The words that start the target's programs here, before the program."""
    return [word for word in request.config.getoption("--process-runner").split(",") if word]


@pytest.fixture
def watcher(request):
    return given(request, "--process-watcher")
