"""The README's lines for the .deb, as printed, in fresh roots:

- its install command, in a fresh, up-to-date root of each release, for
  amd64 everywhere and for a CPU that an earlier release lacks in the
  release that has it (its row's codename, the oldest with it): the program
  gives its exact first bytes (under qemu off amd64), apt offers nothing in
  its place, the README's clean-out of obsolete packages keeps it, and it
  removes cleanly (scripts/in-debian-root/readme-install);
- its build-from-source command, typed in a terminal, in a fresh root of
  each release but the one package-debian built amd64 in, which ran it
  there (scripts/in-debian-root/readme-build)."""
import shutil

import pytest

from machinery import debian_roots, handoffs, roots
from machinery.debian_roots import run_in

pytestmark = [pytest.mark.slow, pytest.mark.root]

RELEASES = debian_roots.releases()
ROWS = debian_roots.deb_rows()
INSTALLS = [(release, row["deb"]) for release in RELEASES for row in ROWS
            if row["deb"] == "amd64" or (row["codename"] == release and release != RELEASES[0])]
BUILT_IN = next(row["codename"] for row in ROWS if row["deb"] == "amd64")


@pytest.mark.parametrize("release, architecture", INSTALLS, ids=[f"{r}-{a}" for r, a in INSTALLS])
def test_readme_install_command(release, architecture, readme_lines, tmp_path):
    assert architecture in debian_roots.architectures_of(release), f"{release} has no {architecture}"
    qemu = next(row["qemu"] for row in ROWS if row["deb"] == architecture)
    command = readme_lines["install"].replace("_amd64.deb", f"_{architecture}.deb")
    print(run_in(roots.debian_root(release), handoffs.DIST, "readme-install", command, architecture, qemu,
                 readme_lines["keep"], log=tmp_path / "readme-install.log"))


@pytest.mark.parametrize("release", [release for release in RELEASES if release != BUILT_IN])
def test_readme_build_from_source(release, readme_lines, version, tmp_path):
    """The source package from dist/, as the README's command finds it, in
    a folder laid out as package-debian's; the build's log and files beside
    it there."""
    exchange = tmp_path / "exchange"
    (exchange / "source").mkdir(parents=True)
    for suffix in (".dsc", ".orig.tar.gz", ".debian.tar.xz"):
        for path in handoffs.DIST.glob(f"cpu-heartbeat_*{suffix}"):
            shutil.copy(path, exchange / "source")
    name, uid = handoffs.build_user()
    inside = [f"/exchange/{path.relative_to(handoffs.DEBIAN)}" for path in (
        handoffs.debian_build_log("amd64"), handoffs.debian_buildflags("amd64"), handoffs.debian_test_results("amd64"))]
    print(run_in(roots.debian_root(release), exchange, "readme-build", readme_lines["build"], "2", f"{name}:{uid}",
                 *inside, log=tmp_path / "readme-build.log", within=3600))
