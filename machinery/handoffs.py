"""What one step leaves for another, each named here alone and asked by
writer and readers alike: the files in build/ and dist/, and the variables
a step hands the steps it starts. An import of this module is the tie
between the two.
"""
import glob
import os
import re
import subprocess
from pathlib import Path

from machinery import ROOT, targets
from machinery.run import run
from machinery.version import project_version

DIST = ROOT / "dist"
"""The release files, as scripts/package leaves them, with SHA256SUMS."""

DEBIAN = ROOT / "build" / "debian"
"""scripts/package-debian's folder, which the Debian roots see as
/exchange: each release's clean root and the root of its cross builds,
and each architecture's build, made in a root by scripts/in-debian-root/
(readme-build, cross-build)."""


def build_archive(build):
    """The archive a build's cpack makes: the file CMake names for cpack
    (cmake/packaging.cmake), which the ctest test archive_made makes and
    scripts/package ships."""
    config = Path(build) / "CPackConfig.cmake"
    try:
        text = config.read_text(encoding="utf-8")
    except OSError:
        text = ""
    values = dict(re.findall(r'^set\((CPACK_PACKAGE_DIRECTORY|CPACK_PACKAGE_FILE_NAME|CPACK_GENERATOR) "(.*)"\)$',
                             text, flags=re.M))
    ending = {"TGZ": ".tar.gz", "ZIP": ".zip"}.get(values.get("CPACK_GENERATOR"))
    folder, name = values.get("CPACK_PACKAGE_DIRECTORY"), values.get("CPACK_PACKAGE_FILE_NAME")
    if not (ending and folder and name):
        raise FileNotFoundError(f"{build} is no configured build with an archive "
                                f"(CPACK_PACKAGE_DIRECTORY, _FILE_NAME and GENERATOR in {config})")
    return Path(folder) / f"{name}{ending}"


def debian_root_tarball(release):
    return DEBIAN / f"{release}.tar"


def debian_build_root_tarball(release):
    """The release's root with the source package's Build-Depends installed."""
    return DEBIAN / f"{release}-build.tar"


def debian_build_folder(architecture):
    """An architecture's build: its .debs, and what it left for the checks."""
    return DEBIAN / architecture


def debian_build_log(architecture):
    return debian_build_folder(architecture) / "build.log"


def debian_buildflags(architecture):
    """The flags dpkg-buildflags gave the build."""
    return debian_build_folder(architecture) / "buildflags"


def debian_buildinfo(architecture):
    found = sorted(glob.glob(str(debian_build_folder(architecture) / "*.buildinfo")))
    return Path(found[0]) if found else None


def debian_test_results(architecture):
    """What ctest wrote of each test of the native build, which runs them: a
    JUnit file."""
    return debian_build_folder(architecture) / "test-results.xml"


def release_sums(folder):
    """SHA256SUMS in a folder of release files, listing each file of it
    once: the file the README's Verify line checks them by. The folder apt/,
    the repository, is no release file: its InRelease signs what it holds."""
    folder = Path(folder)
    files = sorted(entry.name for entry in folder.iterdir() if entry.is_file() and entry.name != "SHA256SUMS")
    sums = run(["sha256sum", "--", *files], cwd=folder, capture=True).stdout
    (folder / "SHA256SUMS").write_text(sums)


def shipped_tarball():
    """This machine's CPU's tarball in dist/, as scripts/package names it."""
    architecture = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True, check=True,
                                  timeout=60).stdout.strip()
    target = next((row["target"] for row in targets.rows(wanted=("deb",)) if row["deb"] == architecture), None)
    if target is None:
        raise FileNotFoundError(f"no target of targets.tsv for {architecture}")
    return DIST / f"cpu-heartbeat-{project_version()}-{target}.tar.gz"


def shipped_docs(into):
    """The files this machine's tarball carries beside its README
    (share/doc/heartbeat/, the Kubernetes example among them), unpacked into
    a folder: a check of dist/ takes them as they ship. Returns their folder."""
    tarball = shipped_tarball()
    if not tarball.is_file():
        raise FileNotFoundError(f"no {tarball}, this machine's tarball")
    top = tarball.name[:-len(".tar.gz")]
    Path(into).mkdir(parents=True, exist_ok=True)
    subprocess.run(["tar", "-xzf", tarball, "-C", into, f"{top}/share/doc/heartbeat"], check=True, timeout=600)
    return Path(into) / top / "share" / "doc" / "heartbeat"


# The variables a step hands the steps it starts: each read by one function,
# and handed on by handing().
#   HEARTBEAT_DEBIAN_ROOTS  a folder of the Debian roots the run made before
#                           (RELEASE.tar), which a step takes rather than
#                           making its own; none by default
#   HEARTBEAT_APT_CACHE     the one folder of the packages apt downloads
#                           (scripts/debian-root); build/apt-cache
#   HEARTBEAT_BUILD_USER    NAME:UID, the user the Debian builds run as;
#                           builder:1000
#   HEARTBEAT_RELEASE_KEY   the file of the maintainer's release key (an
#                           ASCII-armoured OpenPGP secret key, no passphrase),
#                           which signs the apt repository and SHA256SUMS;
#                           none by default: nothing signed
_HANDED = {"roots": "HEARTBEAT_DEBIAN_ROOTS", "apt_cache": "HEARTBEAT_APT_CACHE",
           "build_user": "HEARTBEAT_BUILD_USER", "release_key": "HEARTBEAT_RELEASE_KEY"}


def given_roots():
    value = os.environ.get(_HANDED["roots"])
    return Path(value) if value else None


def apt_cache():
    return Path(os.environ.get(_HANDED["apt_cache"]) or ROOT / "build" / "apt-cache").absolute()


def build_user():
    name, uid = (os.environ.get(_HANDED["build_user"]) or "builder:1000").split(":")
    return name, int(uid)


def release_key():
    value = os.environ.get(_HANDED["release_key"])
    return Path(value) if value else None


def handing(**values):
    """The environment that hands each value on (roots=, apt_cache=,
    build_user=, release_key=), for run(env=...)."""
    unknown = set(values) - set(_HANDED)
    if unknown:
        raise TypeError(f"no hand-off named {', '.join(sorted(unknown))}")
    return {_HANDED[name]: (None if value is None else
                            ":".join(map(str, value)) if isinstance(value, tuple) else str(value))
            for name, value in values.items()}
