"""What ctest hands the check of the environment (tests/CMakeLists.txt): the
toolchain's nm and the program's object files."""
import os

import pytest


def pytest_addoption(parser):
    group = parser.getgroup("environment", "the check of the environment")
    group.addoption("--environment-nm", help="the toolchain's nm")
    group.addoption("--environment-objects", help=f"the program's object files, separated by {os.pathsep}")


def given(request, option):
    value = request.config.getoption(option, default=None)
    if value is None:
        pytest.skip(f"needs {option} (ctest hands it)")
    return value


@pytest.fixture(scope="module")
def nm(request):
    return given(request, "--environment-nm")


@pytest.fixture(scope="module")
def objects(request):
    found = [path for path in given(request, "--environment-objects").split(os.pathsep) if path]
    assert found, "no object files of the program given"
    return found
