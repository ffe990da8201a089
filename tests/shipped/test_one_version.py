"""A new version is one edit: project()'s VERSION in CMakeLists.txt, with
the entry Debian's tools need in debian/changelog and the README's names of
the release files (machinery.releases.bump makes them). In a copy of the
sources, the version is bumped; a configure and the install of the files
the packages carry beside the program then give what ships (the archive's
files, the manual page, the Kubernetes example, the Windows program's
manifest and version information, the archive's name) and the image the
checks expect (machinery.version's project_version). Every one of them
that named the old version names the new one, and none names the old;
machinery.version, as the copy holds it, reads the version CMake does; and
the checks of what ships pass for it: the release files' names,
tests/image/test_kubernetes_schema.py, the manual page's footer, and debian/changelog's entry
(machinery.version's version_failures). Then the same bump with a copy
left behind, each of which must be refused.
"""
import os
import re
import shutil
import sys

import pytest

from machinery import ROOT
from machinery.releases import bump, name_failures, next_version, release_files, tree_version
from machinery.run import Failure, run
from machinery.shipped import man_page_version_failures

IMAGE = "cpu-heartbeat"


def names(text, version):
    """Whether a text names the version: as written (1.2.3), or as Windows'
    version information writes it (1,2,3)."""
    return any(re.search(rf"(?<![0-9.,]){re.escape(form)}(?![0-9])", text)
               for form in (version, version.replace(".", ",")))


def in_tree(tree, call):
    """What a function of machinery.version returns in the tree, as that
    tree's own machinery reads it; or its Failure's message."""
    done = run([sys.executable, "-c", f"import machinery.version as v; print(v.{call})"], cwd=tree,
               env={"PYTHONPATH": str(tree)}, check=False, capture=True, within=60)
    return done.stdout.strip() if done.returncode == 0 else f"failed: {done.stderr.strip()[-500:]}"


def shipped(tree, work, cmake, compiler):
    """What ships from the tree, by a configure and the install of the
    packages' files: a map from each file's (or name's) place to its text."""
    build, stage = os.path.join(work, "build"), os.path.join(work, "stage")
    configure = [cmake, "-S", tree, "-B", build, "-DBUILD_TESTING=OFF", "-DHEARTBEAT_ARCHIVES=ON"]
    for step in (configure + ([f"-DCMAKE_CXX_COMPILER={compiler}"] if compiler else []),
                 [cmake, "--install", build, "--component", "docs", "--prefix", stage]):
        run(step, cwd=work, capture=True, within=300)
    files = {}
    for folder, _, found in os.walk(stage):
        for name in found:
            path = os.path.join(folder, name)
            with open(path, encoding="utf-8", errors="replace") as file:
                files[os.path.relpath(path, stage)] = file.read()
    # Made from the version but not installed here: the Windows program's
    # manifest and version information, built into it.
    for name in sorted(os.listdir(build)):
        if os.path.isfile(os.path.join(tree, "packaging", name + ".in")):
            with open(os.path.join(build, name), encoding="utf-8") as file:
                files[name] = file.read()
    with open(os.path.join(build, "CPackConfig.cmake"), encoding="utf-8") as file:
        cpack = file.read()
    files["the archive's name"] = re.search(r'set\(CPACK_PACKAGE_FILE_NAME "([^"]*)"\)', cpack).group(1)
    version = in_tree(tree, "project_version()")
    files["the image the checks run"] = f"{IMAGE}:{version}"
    if version != re.search(r'set\(CPACK_PACKAGE_VERSION "([^"]*)"\)', cpack).group(1):
        files["the image the checks run"] += ", not CMake's version"
    return files


def failures(work, tree, before, after, old, new):
    """What is wrong with the bump: a list of strings."""
    said = []
    for place, text in sorted(after.items()):
        if names(text, old):
            said.append(f"{place} still names version {old}")
        elif names(before.get(place, ""), old) and not names(text, new):
            said.append(f"{place} named version {old} and does not name {new}")
    said += [f"{place} is no longer made" for place in sorted(set(before) - set(after))]
    if after["the image the checks run"] != f"{IMAGE}:{new}":
        said.append(f"the image the checks run (machinery.version's project_version) is "
                    f"{after['the image the checks run']}")
    wrong = in_tree(tree, "version_failures()")
    if wrong != "[]":
        said.append(f"version_failures: {wrong}")
    debian = in_tree(tree, "debian_version()")
    readme = (tree / "README.md").read_text(encoding="utf-8")
    said += ["release names: " + line for line in name_failures(release_files(new, debian), readme, new, debian)]
    page = after.get(os.path.join("share", "man", "man1", "heartbeat.1"), "")
    said += ["the manual page " + line for line in man_page_version_failures(page, new)]
    # As the image's check runs it: the image of the one version, the
    # example as shipped.
    example = os.path.join(work, "stage", "share", "doc", "heartbeat", "heartbeat.yaml")
    done = run([sys.executable, "-B", "-m", "pytest", "-p", "no:cacheprovider", "-q",
                "tests/image/test_kubernetes_schema.py", f"--image-kubernetes-example={example}"], cwd=tree,
               env={"PYTHONPATH": str(tree)}, check=False, capture=True, within=300)
    if done.returncode:
        said.append(f"test_kubernetes_schema.py refuses it (status {done.returncode}): "
                    f"{(done.stdout + done.stderr)[-1000:]}")
    return said


def replace(tree, name, old, new):
    path = os.path.join(tree, name)
    with open(path, encoding="utf-8") as file:
        text = file.read()
    assert old in text, f"{name} has no {old!r} to plant a fault at"
    with open(path, "w", encoding="utf-8") as file:
        file.write(text.replace(old, new))


def left_behind(name):
    """A fault: the file as it was before the bump."""
    return lambda source, tree, old: shutil.copy(os.path.join(source, name), os.path.join(tree, name))


def written(name, text, by_hand):
    """A fault: a file that writes the old version where it is made from it."""
    return lambda source, tree, old: replace(tree, name, text, by_hand.replace("OLD", old))


def shipped_by_hand(source, tree, old):
    """A fault: one more example shipped, written with the version."""
    with open(os.path.join(tree, "packaging", "swarm.yaml"), "w", encoding="utf-8") as file:
        file.write(f"services:\n  heartbeat:\n    image: {IMAGE}:{old}\n")
    with open(os.path.join(tree, "cmake", "versioned_files.cmake"), "a", encoding="utf-8") as file:
        file.write("install(FILES packaging/swarm.yaml DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT docs)\n")


# The bumps: project() laid out on one line, the fault planted after the
# bump, what the check must say (OLD the old version); None for a bump it
# must pass.
CASES = [
    pytest.param(False, None, None, id="the version bumped in project()"),
    pytest.param(True, None, None, id="the version bumped, project() on one line"),
    pytest.param(False, written("packaging/kubernetes/heartbeat.yaml.in", "cpu-heartbeat:@PROJECT_VERSION@",
                                "cpu-heartbeat:OLD"),
                 r"heartbeat\.yaml still names version .*test_kubernetes_schema\.py refuses it",
                 id="the Kubernetes example naming the version itself"),
    pytest.param(False, written("docs/heartbeat.1.in", '"heartbeat @PROJECT_VERSION@"', '"heartbeat OLD"'),
                 r"man1/heartbeat\.1 still names .*the manual page its \.TH line states another version",
                 id="the manual page naming the version itself"),
    pytest.param(False, shipped_by_hand, r"swarm\.yaml still names version",
                 id="a file shipped as written, naming the version"),
    pytest.param(False, left_behind("debian/changelog"), r"version_failures: .*debian/changelog's newest entry is 'OLD-1'",
                 id="debian/changelog without the new version's entry"),
    pytest.param(False, left_behind("README.md"),
                 r"README\.md still names version .*release names: the README names cpu-heartbeat-OLD-",
                 id="the README naming the old version's files"),
]


@pytest.fixture(scope="module")
def source(tmp_path_factory):
    """The sources as git holds them (no build folders), from the clone."""
    source = tmp_path_factory.mktemp("source")
    listed = run(["git", "ls-files", "-z"], cwd=ROOT, capture=True, within=60)
    for name in filter(None, listed.stdout.split("\0")):
        if os.path.isfile(ROOT / name):
            (source / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(ROOT / name, source / name)
    return source


@pytest.fixture(scope="module")
def versions(source):
    old = tree_version(source)
    return old, next_version(old)


@pytest.fixture(scope="module")
def before(source, versions, tmp_path_factory, cmake, compiler):
    """What ships unbumped: some of it names the version, or no bump could
    be judged by it."""
    files = shipped(source, tmp_path_factory.mktemp("unbumped"), cmake, compiler)
    assert [place for place, text in files.items() if names(text, versions[0])]
    return files


@pytest.mark.parametrize("one_line, fault, refusal", CASES)
def test_bump(source, versions, before, cmake, compiler, one_line, fault, refusal, tmp_path):
    old, new = versions
    tree = tmp_path / "tree"
    shutil.copytree(source, tree)
    bump(tree, old, new, one_line)
    if fault:
        fault(source, tree, old)
    try:
        said = failures(tmp_path, tree, before, shipped(tree, tmp_path, cmake, compiler), old, new)
    except Failure as failure:
        said = [str(failure)]
    if refusal is None:
        assert not said, "\n".join(said)
    else:
        assert re.search(refusal.replace("OLD", re.escape(old)), " ".join(said)), said
        print("\n".join(said))
