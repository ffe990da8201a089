"""What ctest hands the docs' checks (tests/CMakeLists.txt): the build whose
tests, labels and manual page the docs' commands name. A check given none is
skipped, saying so: a plain `pytest` of the whole tree."""
import pytest


def pytest_addoption(parser):
    parser.getgroup("docs", "the docs' checks").addoption(
        "--docs-build", help="the build folder whose tests and manual page the docs' commands name")


@pytest.fixture
def build(request):
    folder = request.config.getoption("--docs-build", default=None)
    if folder is None:
        pytest.skip("needs --docs-build: the build the docs' commands name (ctest hands it)")
    return folder
