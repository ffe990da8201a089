"""A newcomer's machine: the clean Debian roots the checks make it from."""
import concurrent.futures
import tempfile
from pathlib import Path

import pytest

from machinery import ROOT
from machinery.run import run

RELEASES = {"bookworm", "trixie"}


def pytest_addoption(parser):
    parser.addoption("--fresh-roots", type=Path, help="a folder of the run's clean roots (RELEASE.tar), made once")
    parser.addoption("--fresh-release", choices=sorted(RELEASES), help="the one release to try")
    parser.addoption("--fresh-stage", choices=("quick", "full"), help="the one stage to type")


def pytest_generate_tests(metafunc):
    """The release and stage tried: the one asked for, else CI's two: the
    whole suite on Debian 12, whose clang-format is the project's, and the
    quick stage on Debian 13, today's stable."""
    if "release_and_stage" in metafunc.fixturenames:
        release, stage = metafunc.config.getoption("--fresh-release"), metafunc.config.getoption("--fresh-stage")
        cases = [(release or "bookworm", stage or "full")] if release or stage else \
            [("bookworm", "full"), ("trixie", "quick")]
        metafunc.parametrize("release_and_stage", cases, ids=[f"{r}-{s}" for r, s in cases])


@pytest.fixture(scope="session")
def roots(request):
    """The folder of the clean roots: the one given, else made here, every
    release tried made side by side (one mmdebstrap each)."""
    given = request.config.getoption("--fresh-roots")
    if given:
        yield given
        return
    releases = sorted({callspec.params["release_and_stage"][0] for item in request.session.items
                       if (callspec := getattr(item, "callspec", None)) and "release_and_stage" in callspec.params})
    (ROOT / "build").mkdir(exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="fresh-roots-", dir=ROOT / "build") as folder:
        with concurrent.futures.ThreadPoolExecutor(len(releases) or 1) as pool:
            made = [pool.submit(run, [ROOT / "scripts/debian-root", "base", release, Path(folder) / f"{release}.tar"],
                                within=1800, capture=True) for release in releases]
            for each in made:
                each.result()
        yield Path(folder)
