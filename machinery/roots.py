"""The clean Debian roots every step unpacks what it needs from."""
import sys

from machinery import ROOT
from machinery.handoffs import DEBIAN, debian_root_tarball, given_roots
from machinery.run import run


def debian_root(release):
    """The clean root of a Debian release, as a tarball: the one made
    earlier in the run (given_roots), or scripts/package-debian's, made
    there by scripts/debian-root base if neither is, so that a check of dist/
    runs without the packaging before it."""
    roots = given_roots()
    if roots and (roots / f"{release}.tar").is_file():
        return roots / f"{release}.tar"
    tarball = debian_root_tarball(release)
    if not tarball.is_file():
        print(f"=== No clean root of {release}: making {tarball} (scripts/debian-root base)", file=sys.stderr,
              flush=True)
        DEBIAN.mkdir(parents=True, exist_ok=True)
        run([ROOT / "scripts/debian-root", "base", release, tarball], within=1800, stdout=sys.stderr)
    return tarball
