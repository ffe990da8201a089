"""The packages are reproducible: every release file built a second time,
through the variations of conftest.py, holds the same bytes as dist/'s.

Before it builds, scripts/what-a-build-sees runs through the very commands
that start the build, and each variation must show there as listed; then
with each variation left out in turn, and that variation must then show
missing: a variation that stops taking, or one that would not be noticed
gone, fails. Run with --variations, only that is checked.
"""
import difflib
import fnmatch

import pytest

from second_build import CLONE, SEES, VARIATION_NAMES, sees, variations
from machinery.handoffs import DIST
from machinery.release_key import KEYRING, SIGNATURES
from machinery.run import run

WANTS = {name: wants for name, wants, _ in variations()}


def missing(shown, wants):
    """Each (NAME, GLOB) of wants that what was shown does not match."""
    return [(name, glob) for name, glob in wants
            if name not in shown or not fnmatch.fnmatchcase(shown[name], glob)]


@pytest.mark.parametrize("variation", VARIATION_NAMES)
def test_the_build_sees_the_variation(seen_through_all, variation):
    not_seen = missing(seen_through_all, WANTS[variation])
    assert not not_seen, ("the second build does not see each variation as listed: not seen: "
                          + ", ".join(f"{name} {glob}" for name, glob in not_seen)
                          + "; it saw:\n" + "\n".join(f"{name} {value}" for name, value in seen_through_all.items()))


def test_every_thing_the_build_sees_is_varied(second_clone):
    shown = run([SEES, ".", "0"], cwd=CLONE, capture=True).stdout.splitlines()
    varied = {name for wants in WANTS.values() for name, _ in wants}
    unvaried = [line.split(" ", 1)[0] for line in shown if line.split(" ", 1)[0] not in varied]
    assert not unvaried, f"no variation varies what the build sees of its {', '.join(unvaried)}"


@pytest.mark.parametrize("variation", VARIATION_NAMES)
def test_the_variation_left_out_is_noticed(second_clone, variation):
    shown = sees([name for name in VARIATION_NAMES if name != variation])
    unnoticed = [name for name, glob in WANTS[variation] if (name, glob) not in missing(shown, WANTS[variation])]
    assert not unnoticed, (f"leaving out {variation} ({' '.join(f'{n}={g}' for n, g in WANTS[variation])}) goes "
                           f"unnoticed: the build sees the same {', '.join(unnoticed)}")


def released():
    """Every file of dist/ but the signatures, which carry the time they were
    made: what they sign, Release and SHA256SUMS, is compared instead."""
    if not DIST.is_dir():
        return ["SHA256SUMS"]
    return sorted(str(path.relative_to(DIST)) for path in DIST.rglob("*")
                  if path.is_file() and str(path.relative_to(DIST)) not in SIGNATURES)


def listing(path):
    """What an archive holds, each entry's mode, owner, size and time, or
    nothing for a file that is no archive."""
    name = str(path)
    if name.endswith(".deb"):
        info = run(["dpkg-deb", "--info", path], capture=True, check=False).stdout
        files = run(["sh", "-c", 'dpkg-deb --fsys-tarfile "$1" | tar tvf -', "sh", path], capture=True,
                    check=False).stdout
        return info + files
    if name.endswith((".tar.gz", ".tar.xz", ".zip")):
        return run(["cmake", "-E", "tar", "tvf", path], capture=True, check=False).stdout
    return ""


@pytest.mark.second_build
@pytest.mark.parametrize("name", released())
def test_the_second_build_holds_the_same_bytes(second_dist, name):
    first, second = DIST / name, second_dist / name
    assert second.is_file(), f"{name}: the second build made no such file"
    compared = run(["cmp", first, second], capture=True, check=False)
    if compared.returncode:
        # What the two archives hold, entry by entry, where it differs.
        differences = "\n".join(difflib.unified_diff(listing(first).splitlines(), listing(second).splitlines(),
                                                      "dist", "second build", lineterm=""))
        pytest.fail(f"{name}: {(compared.stdout + compared.stderr).strip()}" + (f"\n{differences}" if differences else ""))


@pytest.mark.second_build
def test_the_second_build_makes_no_other_file(second_dist):
    made = sorted(str(path.relative_to(second_dist)) for path in second_dist.rglob("*")
                  if path.is_file() and str(path.relative_to(second_dist)) not in SIGNATURES)
    others = [name for name in made if not (DIST / name).is_file()]
    assert not others, f"only in the second build: {' '.join(others)}"


@pytest.mark.second_build
def test_the_signature_signs_the_second_build(second_dist):
    if not (DIST / "SHA256SUMS.asc").is_file():
        pytest.skip("dist/ is not signed (no HEARTBEAT_RELEASE_KEY)")
    checked = run(["gpgv", "--keyring", DIST / KEYRING, DIST / "SHA256SUMS.asc", second_dist / "SHA256SUMS"],
                  capture=True, check=False)
    assert checked.returncode == 0, ("dist/SHA256SUMS.asc does not sign the second build's SHA256SUMS:\n"
                                     + checked.stderr)
