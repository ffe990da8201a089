"""The last release's engines: in a fresh root of the last release of
targets.tsv (Debian 13), scripts/in-debian-root/image-engines installs its
docker.io, Podman and Compose, and pytest, and runs the engine checks there
(scripts/check-image --engines), on a copy of the checkout: the package and
the checks, the files they read (the README, targets.tsv, the packaging),
the archive and this machine's tarball (the examples as they ship), and
this check's build of the watcher of busy processes, which runs there as
here. The copy is in the check's folder, which the root sees as /exchange:
however the check ends, the folder's removal removes the root, and the
cgroups the run there notes in its folder are this check's to remove should
both be killed. Its verdict is its pytest's: the status, and its JUnit
file, whose records also name the README's lines it took (Compose's, which
only it runs)."""
import shutil
from xml.etree import ElementTree

import pytest

from containers import TAKEN
from machinery import ROOT
from machinery import targets
from machinery.handoffs import apt_cache, handing, shipped_tarball
from machinery.roots import debian_root
from machinery.run import run
from machinery.watcher import FOLDER, watch_activity

pytestmark = pytest.mark.root


def later_release():
    """The last release of targets.tsv."""
    releases = [row["codename"] for row in targets.rows() if row["codename"] != "-"]
    return list(dict.fromkeys(releases))[-1]


def test_later_engines(work, image):
    release = later_release()
    root = debian_root(release)
    copy = work / "later"
    (copy / "dist").mkdir(parents=True, exist_ok=True)
    for name in ("machinery", "scripts", "child_process", "packaging", "docs", "tests", "cmake"):
        shutil.copytree(ROOT / name, copy / name, symlinks=True,
                        ignore=shutil.ignore_patterns("__pycache__"))
    for name in ("README.md", "CMakeLists.txt", "targets.tsv", "pytest.ini"):
        if (ROOT / name).is_file():
            shutil.copy(ROOT / name, copy / name)
    shutil.copy(image, copy / "dist")
    shutil.copy(shipped_tarball(), copy / "dist")
    watcher = copy / watch_activity().relative_to(FOLDER.parent.parent)
    watcher.parent.mkdir(parents=True, exist_ok=True)
    shutil.copy(watch_activity(), watcher)
    done = run([copy / "scripts" / "debian-root", "run", root, copy, copy / "scripts/in-debian-root/image-engines"],
               check=False, capture=True, env=handing(apt_cache=apt_cache()), within=3600)
    print(done.stdout[-20000:], done.stderr[-5000:])
    verdict = copy / "engines.xml"
    suites = ElementTree.parse(verdict).getroot() if verdict.is_file() else None
    counts = {key: sum(int(suite.get(key, 0)) for suite in suites.iter("testsuite")) if suites is not None else 0
              for key in ("tests", "failures", "errors")}
    failed = [case.get("name") for case in suites.iter("testcase")
              if case.find("failure") is not None or case.find("error") is not None] if suites is not None else []
    if suites is not None:
        TAKEN.update(prop.get("value") for prop in suites.iter("property") if prop.get("name") == "readme-line")
    assert done.returncode == 0 and counts["tests"] > 0 and not counts["failures"] and not counts["errors"], \
        f"{release}'s docker.io and Podman, in a fresh root of {release}: scripts/check-image --engines: status " \
        f"{done.returncode}, {counts}; failed: {failed}; it ends:\n{(done.stdout + done.stderr)[-3000:]}"
