"""The release files' names, held to targets.tsv and the README rather than
to the variables that make them: dist/ holds, for version VERSION and
Debian version DEBIAN-VERSION, exactly
  - cpu-heartbeat-VERSION-TARGET.tar.gz for each Linux target, and .zip
    for each Windows one;
  - cpu-heartbeat_DEBIAN-VERSION_DEB.deb for each target with a .deb, and
    the source package (.orig.tar.gz, .dsc, .debian.tar.xz);
  - cpu-heartbeat-VERSION-oci.tar, the image, and SHA256SUMS;
  - signed (--signed: the release key given), the key's public half,
    SHA256SUMS.asc and the apt repository's folder;
and every release file the README names is one of them (ARCH standing for
any target's).

    release_names.py DIST README.md VERSION DEBIAN-VERSION [--signed]
    release_names.py --refuses-wrong-names README.md VERSION DEBIAN-VERSION

The second feeds the check wrong folders and a wrong README, each of which
it must refuse, and a right one it must pass. Each prints a line a check
and exits non-zero on any failure.
"""
import os
import re
import sys
import tempfile

from machinery import targets
from release_key import KEYRING, REPOSITORY
from checks import check, check_failures, summary

# A release file's name as the README writes it.
NAMED = re.compile(r"cpu-heartbeat[-_][A-Za-z0-9._-]*?(?:\.tar\.gz|\.zip|\.deb|\.dsc|\.tar\.xz|-oci\.tar)\b")


def release_files(version, debian_version, rows=None, signed=False):
    """Every release file's name, from the table of targets."""
    names = {"SHA256SUMS", f"cpu-heartbeat-{version}-oci.tar", f"cpu-heartbeat_{version}.orig.tar.gz",
             f"cpu-heartbeat_{debian_version}.dsc", f"cpu-heartbeat_{debian_version}.debian.tar.xz"}
    if signed:
        names |= {KEYRING, "SHA256SUMS.asc", REPOSITORY}
    for row in rows or targets.rows():
        archive = ".zip" if row["target"].startswith("windows-") else ".tar.gz"
        names.add(f"cpu-heartbeat-{version}-{row['target']}{archive}")
        if row["deb"] != "-":
            names.add(f"cpu-heartbeat_{debian_version}_{row['deb']}.deb")
    return names


def failures(listing, readme, version, debian_version, signed=False):
    """What is wrong with a folder's listing and the README's names, one a
    string."""
    expected = release_files(version, debian_version, signed=signed)
    found = set(listing)
    said = [f"dist/ lacks {name}" for name in sorted(expected - found)]
    said += [f"dist/ holds {name}, which no row of targets.tsv makes" for name in sorted(found - expected)]
    for name in sorted(set(NAMED.findall(readme))):
        pattern = re.escape(name).replace("ARCH", "[a-z0-9]+")
        if not any(re.fullmatch(pattern, real) for real in expected):
            said.append(f"the README names {name}, which is no release file")
    return said


def refuses_wrong_names(readme, version, debian_version):
    """The check given what it must refuse, and what it must pass."""
    right = sorted(release_files(version, debian_version))
    signed = sorted(release_files(version, debian_version, signed=True))
    deb = next(name for name in right if name.endswith(".deb"))
    zip_name = next(name for name in right if name.endswith(".zip"))
    other = re.sub(r"\d+$", lambda m: str(int(m.group()) + 1), version)
    next_revision = re.sub(r"\d+$", lambda m: str(int(m.group()) + 1), debian_version)
    cases = [
        ("the release files as targets.tsv makes them", right, readme, None),
        ("the release files signed", signed, readme, None, True),
        ("a signed release without SHA256SUMS.asc", [n for n in signed if n != "SHA256SUMS.asc"], readme,
         r"lacks SHA256SUMS\.asc", True),
        ("a release signed where no key was given", signed, readme, rf"holds {re.escape(KEYRING)}, "),
        ("a .deb named for an architecture no row has", [n for n in right if n != deb]
         + [re.sub(r"_[a-z0-9]+\.deb$", "_sparc64.deb", deb)], readme, r"_sparc64\.deb, which no row"),
        ("a .zip missing", [n for n in right if n != zip_name], readme, f"lacks {re.escape(zip_name)}"),
        ("a file no row makes", right + [f"cpu-heartbeat-{version}-linux-sparc64.tar.gz"], readme,
         "linux-sparc64.tar.gz, which no row"),
        ("a README that names another version's tarball", right,
         readme + f"\ncpu-heartbeat-{other}-linux-amd64.tar.gz\n", f"names cpu-heartbeat-{re.escape(other)}-"),
        # Just across the line: a .deb named by the version without its
        # Debian revision, the next revision named, a Linux target zipped.
        ("a .deb named by the upstream version", [n for n in right if n != deb] + [deb.replace(debian_version, version)],
         readme, re.escape(deb.replace(debian_version, version)) + ", which no row"),
        ("a README that names the next Debian revision's .deb", right,
         readme + f"\n{deb.replace(debian_version, next_revision)}\n",
         f"names {re.escape(deb.replace(debian_version, next_revision))}, which is no release file"),
        ("a Linux target's archive as a .zip", right + [f"cpu-heartbeat-{version}-linux-amd64.zip"], readme,
         "linux-amd64.zip, which no row"),
    ]
    for what, listing, text, expected, *signs in cases:
        with tempfile.TemporaryDirectory(prefix="heartbeat-release-names-") as dist:
            for name in listing:
                open(os.path.join(dist, name), "w").close()
            said = failures(os.listdir(dist), text, version, debian_version, signed=bool(signs))
        named = [line for line in said if expected and re.search(expected, line)]
        right_verdict = not said if expected is None else bool(named)
        check(right_verdict, f"{what}: " + ("refused: " + named[0] if named else "passed") if right_verdict else what,
              f"the check said {said}")


def main(argv):
    if argv and argv[0] == "--refuses-wrong-names":
        with open(argv[1], encoding="utf-8") as file:
            refuses_wrong_names(file.read(), argv[2], argv[3])
        return summary("release names, wrong and right")
    signed = argv[4:] == ["--signed"]
    dist, readme, version, debian_version = argv[:4]
    with open(readme, encoding="utf-8") as file:
        said = failures(os.listdir(dist), file.read(), version, debian_version, signed)
    check_failures(said, f"{dist}: the release files of {version} targets.tsv gives, and the README names no other")
    return summary("release names")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
