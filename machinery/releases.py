"""The release files' names, held to targets.tsv and the README rather than
to the variables that make them, and the edits of a new release's version.

dist/ holds, for version VERSION and Debian version DEBIAN-VERSION, exactly
  - cpu-heartbeat-VERSION-TARGET.tar.gz for each Linux target, and .zip
    for each Windows one;
  - cpu-heartbeat_DEBIAN-VERSION_DEB.deb for each target with a .deb, and
    the source package (.orig.tar.gz, .dsc, .debian.tar.xz);
  - cpu-heartbeat-VERSION-oci.tar, the image, and SHA256SUMS;
  - signed (--signed: the release key given), the key's public half,
    SHA256SUMS.asc and the apt repository's folder;
and every release file the README names is one of them (ARCH standing for
any target's).

A new version is one edit: project()'s VERSION in CMakeLists.txt, with the
entry Debian's tools need in debian/changelog and the README's names of the
release files (tests/shipped/test_one_version.py holds every shipped file
to it).

    python3 -m machinery.releases DIST README.md VERSION DEBIAN-VERSION [--signed]
                                        # scripts/package's check of dist/
    python3 -m machinery.releases --bump TREE
                                        # bumps TREE itself to the next
                                        # version and prints it
"""
import os
import re
import sys

from machinery import targets
from machinery.run import fail, run
from machinery.shipped import USER_DOCS
from machinery.release_key import KEYRING, REPOSITORY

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


def name_failures(listing, readme, version, debian_version, signed=False):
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


def next_version(version):
    """The next patch release's version (or the next Debian revision's):
    what a stale file of a release build would carry."""
    return re.sub(r"\d+$", lambda m: str(int(m.group()) + 1), version)


def tree_version(tree):
    """The version of another tree of the sources, as its own machinery
    reads it (machinery.version reads the checkout it is in)."""
    read = run([sys.executable, "-c", "from machinery.version import project_version; print(project_version())"],
               cwd=tree, env={"PYTHONPATH": str(tree)}, capture=True, within=60)
    version = read.stdout.strip()
    if not version:
        fail(f"{tree}: no version in its CMakeLists.txt")
    return version


def bump(tree, old, new, one_line=False):
    """The edits of a new version: project()'s VERSION (or the whole call
    laid out on one line), the changelog's entry, and the README's names of
    the release files."""
    path = os.path.join(tree, "CMakeLists.txt")
    with open(path, encoding="utf-8") as file:
        text = file.read()
    call = re.search(r"^project\([^)]*\)", text, re.MULTILINE)
    edited = call.group().replace(f"VERSION {old}", f"VERSION {new}")
    if one_line:
        edited = " ".join(edited.split())
    with open(path, "w", encoding="utf-8") as file:
        file.write(text[:call.start()] + edited + text[call.end():])
    changelog(tree, new)
    # The README and the documents shipped beside it name the release files.
    for name in ["README.md"] + [f"docs/{doc}.md" for doc in USER_DOCS]:
        path = os.path.join(tree, name)
        with open(path, encoding="utf-8") as file:
            text = file.read()
        with open(path, "w", encoding="utf-8") as file:
            file.write(re.sub(rf"(?<![0-9.]){re.escape(old)}(?![0-9])", new, text))


def changelog(tree, version):
    """debian/changelog with a new release's entry on top, by its last
    entry's maintainer."""
    path = os.path.join(tree, "debian", "changelog")
    with open(path, encoding="utf-8") as file:
        text = file.read()
    maintainer = re.search(r"^ -- (.*?>)", text, re.MULTILINE).group(1)
    entry = (f"cpu-heartbeat ({version}-1) unstable; urgency=medium\n\n  * New release.\n\n"
             f" -- {maintainer}  Mon, 04 Jan 2027 00:00:00 +0000\n\n")
    with open(path, "w", encoding="utf-8") as file:
        file.write(entry + text)


def main(argv):
    if len(argv) == 2 and argv[0] == "--bump":
        old = tree_version(argv[1])
        bump(argv[1], old, next_version(old))
        print(next_version(old))
        return 0
    if len(argv) not in (4, 5) or argv[4:] not in ([], ["--signed"]):
        sys.exit(__doc__.split("\n\n")[-1].rstrip())
    dist, readme, version, debian_version = argv[:4]
    with open(readme, encoding="utf-8") as file:
        said = name_failures(os.listdir(dist), file.read(), version, debian_version, signed=bool(argv[4:]))
    if said:
        sys.exit(f"{dist}: " + "; ".join(said))
    print(f"{dist}: the release files of {version} targets.tsv gives, and the README names no other")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
