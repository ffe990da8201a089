"""What the checks of what ships are given by the build that runs them
(tests/shipped/CMakeLists.txt, tests/CMakeLists.txt): the build's archive
and how it was made, the stand-ins that are wrong in one way each, the
compiler, CMake and cpack. A check's table of cases is parametrised here,
where the build's options tell which of its rows this build can feed.
"""
import pytest

from machinery import ROOT, archives

OPTIONS = {
    "archive": "the build's archive, as archive_made makes it",
    "target": "the target of targets.tsv the build is for",
    "version": "the build's version (CMake's PROJECT_VERSION)",
    "compiler": "the build's C++ compiler",
    "program": "the build's own dynamic program, made with the archive's flags (Linux)",
    "compile-commands": "the build's compile_commands.json",
    "cmake": "the CMake to configure a copy of the sources with",
    "cpack": "the build's cpack",
    "build": "the build's folder, where cpack's configuration is",
}


def pytest_addoption(parser):
    group = parser.getgroup("shipped", "the checks of what ships")
    for name, what in OPTIONS.items():
        group.addoption(f"--shipped-{name}", help=what)
    group.addoption("--shipped-runner", action="append", default=[], metavar="WORD",
                    help="a word of the command that runs the target's programs here (its emulator), in order")
    group.addoption("--shipped-stand-in", action="append", default=[], metavar="NAME=PROGRAM",
                    help="a program that is wrong in the way NAME says (CMakeLists.txt builds them)")


def option(config, name):
    """An option's value; a test that needs one it was not given is one
    that ctest runs, not this run."""
    value = config.getoption(f"--shipped-{name}")
    if value is None:
        pytest.skip(f"no --shipped-{name} ({OPTIONS[name]}): ctest gives it")
    return value


def archive_given(config):
    """What the archive check is given, but the unpacked folder: a dict as
    machinery.archives takes it; None where no archive is given."""
    if config.getoption("--shipped-archive") is None:
        return None
    return {"archive": option(config, "archive"), "source": str(ROOT), "target": option(config, "target"),
            "version": option(config, "version"), "compiler": option(config, "compiler"),
            "program": config.getoption("--shipped-program"),
            "compile_commands": config.getoption("--shipped-compile-commands"),
            "emulator": config.getoption("--shipped-runner")}


def stand_ins_of(config):
    return dict(given.split("=", 1) for given in config.getoption("--shipped-stand-in"))


def pytest_generate_tests(metafunc):
    """The archive's checks, those that apply to this build; and the wrong
    archives of the test module's table that this build can make: of its
    kind of archive, with the stand-ins and programs each needs. Given no
    archive, neither is made."""
    given = archive_given(metafunc.config)
    for name in {"archive_check", "wrong_archive"} & set(metafunc.fixturenames):
        if given is None:
            metafunc.parametrize(name, [pytest.param(None, marks=pytest.mark.skip(
                reason=f"no --shipped-archive ({OPTIONS['archive']}): ctest gives it"))])
        elif name == "archive_check":
            found = archives.checks(given)
            metafunc.parametrize(name, [check for _, check in found], ids=[what for what, _ in found])
        else:
            stand_ins = stand_ins_of(metafunc.config)
            kind = "zip" if archives.windows(given) else "tarball"
            have = set(stand_ins) | {name for name in ("program", "compile_commands") if given[name]}
            rows = [row for row in metafunc.module.WRONG_ARCHIVES
                    if row.values[0] in (kind, "either") and set(row.values[1]) <= have]
            metafunc.parametrize(name, [row.values[2:] for row in rows], ids=[row.id for row in rows])


@pytest.fixture(scope="session")
def given(pytestconfig):
    return archive_given(pytestconfig) or option(pytestconfig, "archive")


@pytest.fixture(scope="session")
def stand_ins(pytestconfig):
    return stand_ins_of(pytestconfig)


@pytest.fixture(scope="session")
def runner(pytestconfig):
    return pytestconfig.getoption("--shipped-runner")


@pytest.fixture(scope="session")
def compiler(pytestconfig):
    return pytestconfig.getoption("--shipped-compiler")


@pytest.fixture(scope="session")
def cmake(pytestconfig):
    return pytestconfig.getoption("--shipped-cmake") or "cmake"


@pytest.fixture(scope="session")
def cpack(pytestconfig):
    return option(pytestconfig, "cpack")


@pytest.fixture(scope="session")
def build(pytestconfig):
    return option(pytestconfig, "build")


@pytest.fixture(scope="session")
def version(pytestconfig):
    return option(pytestconfig, "version")


@pytest.fixture(scope="session")
def archive_folder(given, tmp_path_factory):
    """The build's archive unpacked, once for all its checks."""
    return archives.unpack(given, tmp_path_factory.mktemp("archive"))
