"""The check of the release files' names (machinery.releases, which
scripts/package runs on dist/), given the names right, and wrong each in one
way, just across the line: for the version of CMakeLists.txt and of
debian/changelog's newest entry, and the README.
"""
import re

import pytest

from machinery import ROOT
from machinery.releases import KEYRING, name_failures, next_version, release_files
from machinery.version import debian_version, project_version


def without(names, name):
    return [each for each in names if each != name]


def first(names, ending):
    return next(name for name in names if name.endswith(ending))


def wrong_deb(right, version, debian):
    """The first .deb named by the upstream version, not its Debian one."""
    deb = first(right, ".deb")
    return without(right, deb) + [deb.replace(debian, version)]


# Each case: what dist/ holds and what the README adds to itself (functions
# of the right names, the version and the Debian version), whether the
# release is signed, and what the check must say (None: it passes; VERSION,
# DEBIAN, NEXT and DEB stand for the version, the Debian version, the next
# version and the first .deb's name, each escaped).
CASES = [
    pytest.param(lambda right, version, debian: right, "", False, None, id="the release files as targets.tsv makes them"),
    pytest.param(lambda right, version, debian: sorted(release_files(version, debian, signed=True)), "", True, None,
                 id="the release files signed"),
    pytest.param(lambda right, version, debian: without(sorted(release_files(version, debian, signed=True)),
                                                        "SHA256SUMS.asc"), "", True, r"lacks SHA256SUMS\.asc",
                 id="a signed release without SHA256SUMS.asc"),
    pytest.param(lambda right, version, debian: sorted(release_files(version, debian, signed=True)), "", False,
                 rf"holds {re.escape(KEYRING)}, ", id="a release signed where no key was given"),
    pytest.param(lambda right, version, debian: without(right, first(right, ".deb"))
                 + [re.sub(r"(_[a-z0-9]+)\.deb$", r"\1x.deb", first(right, ".deb"))], "", False,
                 r"x\.deb, which no row", id="a .deb named for an architecture no row has"),
    pytest.param(lambda right, version, debian: without(right, first(right, ".zip")), "", False, "lacks ZIP",
                 id="a .zip missing"),
    pytest.param(lambda right, version, debian: right + [first(right, ".tar.gz").replace(".tar.gz", "x.tar.gz")], "",
                 False, r"x\.tar\.gz, which no row", id="a file no row makes"),
    pytest.param(lambda right, version, debian: right, "\ncpu-heartbeat-NEXT-linux-amd64.tar.gz\n", False,
                 "names cpu-heartbeat-NEXT-", id="a README that names another version's tarball"),
    pytest.param(wrong_deb, "", False, "UPSTREAM_DEB, which no row", id="a .deb named by the upstream version"),
    pytest.param(lambda right, version, debian: right, "\nNEXT_REVISION_DEB\n", False,
                 "names NEXT_REVISION_DEB, which is no release file",
                 id="a README that names the next Debian revision's .deb"),
    pytest.param(lambda right, version, debian: right + [f"cpu-heartbeat-{version}-linux-amd64.zip"], "", False,
                 "linux-amd64.zip, which no row", id="a Linux target's archive as a .zip"),
]


@pytest.mark.parametrize("listing, added, signed, refusal", CASES)
def test_release_names(listing, added, signed, refusal):
    version, debian = project_version(), debian_version()
    right = sorted(release_files(version, debian))
    deb = first(right, ".deb")
    stands = {"NEXT_REVISION_DEB": deb.replace(debian, next_version(debian)),
              "UPSTREAM_DEB": deb.replace(debian, version), "NEXT": next_version(version),
              "ZIP": first(right, ".zip")}

    def filled(text, escape):
        for name, value in stands.items():
            text = text.replace(name, re.escape(value) if escape else value)
        return text

    readme = (ROOT / "README.md").read_text(encoding="utf-8") + filled(added, False)
    said = name_failures(listing(right, version, debian), readme, version, debian, signed=signed)
    if refusal is None:
        assert not said
    else:
        assert any(re.search(filled(refusal, True), line) for line in said), said
        print(said)
