"""The Debian packages a stage of the test suite needs, installed where this
machine lacks them (scripts/install-test-tools's header gives its command
line); run.need_packages says what it installs before it does."""
import sys

from machinery import targets
from machinery.run import Failure, need_packages

QUICK = [
    # The native builds: GCC, Clang with its sanitizer runtimes, GoogleTest
    # (its sources too, for the cross builds); dpkg-dev reads the version
    # and date of debian/changelog.
    "cmake", "make", "g++", "clang", "libclang-rt-dev", "libgtest-dev", "googletest", "dpkg-dev",
    # The formatter and the scripts' checkers.
    "clang-format", "shellcheck", "python3-pyflakes",
    # The Python checks' runner, its workers side by side, and its deadlines.
    "python3-pytest", "python3-pytest-xdist", "python3-pytest-timeout",
    # one_version checks the Kubernetes example it makes from a new version
    # (tests/image/test_kubernetes_schema.py, by Kubernetes' own schema).
    "python3-kubernetes",
    # The process tests see every system call of a running copy with it.
    "strace",
]
"""The quick stage's: scripts/test-all quick."""

FULL = [
    # The package tests: zip for the Windows package and the checks of what
    # the archives hold; for the Debian packages, the clean Debian roots they
    # are built in (mmdebstrap) and Debian's own checks of them.
    "zip", "lintian", "devscripts", "python3-pefile", "mmdebstrap", "piuparts", "autopkgtest",
    # The Windows zips' signature: osslsigncode signs and verifies it, openssl
    # makes the check's throwaway certificate authorities.
    "osslsigncode", "openssl",
    # The release key's signatures (gpg and its agent), and the apt
    # repository's index (apt-utils' apt-ftparchive).
    "gpg", "gpg-agent", "apt-utils",
    # check-debian's wrong .debs: a program unstripped and one with an RPATH.
    "elfutils", "patchelf",
    # check-debian's check of the systemd unit boots Debian roots with
    # systemd as their PID 1.
    "systemd-container",
    # The manual page's checks, and the README's examples (one uses pv, one
    # man -l); the second build of every package, a year ahead (faketime),
    # its files listed in shuffled order (disorderfs).
    "mandoc", "groff-base", "man-db", "pv", "faketime", "disorderfs",
    # The container image: a Docker engine of the check's own (runc runs its
    # containers), skopeo to load the OCI layout into it, Podman with
    # catatonit (its pods' pause program) to run the image and the
    # Kubernetes example, and Kubernetes' API models for the check of the
    # Kubernetes example; a registry on 127.0.0.1 (docker-registry, its
    # port read with iproute2's ss) to push the image to and pull it from;
    # tini for the README's line that runs the program as PID 1 outside a
    # container; gnupg for the keys that sign the image pushed there.
    "docker.io", "runc", "skopeo", "podman", "catatonit", "python3-kubernetes", "docker-registry", "iproute2",
    "tini", "gnupg",
]
"""The rest of the full stage: scripts/test-all, scripts/package and the
release checks."""

USAGE = "usage: scripts/install-test-tools [quick [CONFIGURATION...]]"


def packages(stage="full", configurations=()):
    """A stage's packages, each named once (targets share some: qemu-user,
    wine): the quick stage's and what each target configuration named needs
    (targets.tsv's `packages`; the host's own configurations, ci-sanitize,
    need nothing more), or everything with every target's."""
    if stage == "quick":
        rows = [targets.row(name) for name in configurations if targets.preset_of(name) == "target"]
        wanted = QUICK
    elif stage == "full":
        rows = targets.rows(wanted=("packages",))
        wanted = QUICK + FULL
    else:
        raise ValueError(USAGE)
    wanted = wanted + [name for row in rows for name in row["packages"].split(",")]
    return list(dict.fromkeys(wanted))


if __name__ == "__main__":
    try:
        need_packages(*packages(*(sys.argv[1:2] or ["full"]), sys.argv[2:]))
    except ValueError as usage:
        print(usage, file=sys.stderr)
        sys.exit(2)
    except Failure as failure:
        sys.exit(f"=== install-test-tools FAILED: {failure}")
