#!/usr/bin/env python3
"""What the release key signs, for scripts/package: the key is the
maintainer's OpenPGP secret key, without passphrase, in an ASCII-armoured
file KEY (which machinery.handoffs.release_key hands on); it is imported
into a GnuPG home of this run's own, removed afterwards, so the
maintainer's own keyrings are never touched.

    scripts/release_key.py public DIST KEY   # the key's public half, DIST/KEYRING
    scripts/release_key.py sign DIST KEY     # DIST/apt/, the apt repository of
                                             # DIST's .debs (if any), signed
                                             # (InRelease); and SHA256SUMS.asc

With KEY empty (no key given), the first says so in one line and neither
makes anything.

    scripts/release_key.py throwaway KEY     # a throwaway key, made now, into KEY

The suite's: the full stage signs with one (scripts/test-all), never with
the maintainer's, and the checks make others.

The repository is flat (apt's `Suites: ./`): one folder that a static web
server publishes as it is, or apt reads from the disk, for Debian 12 and 13
alike. Its Release carries SOURCE_DATE_EPOCH as its Date, and its Packages
lists the .debs in one order whatever the disk's, so the same .debs give the
same bytes; only the signatures (SIGNATURES) carry the time of signing.
"""
import contextlib
import os
import shutil
import sys
import tempfile
import time

from machinery.run import fail, run

# The public key beside the release files: binary, as gpgv and apt's
# Signed-By both take it (Debian 12's gpgv reads no armoured keyring).
KEYRING = "cpu-heartbeat-archive-keyring.gpg"
REPOSITORY = "apt"
# The files that carry a signature's time, made anew at each signing.
SIGNATURES = ("SHA256SUMS.asc", f"{REPOSITORY}/InRelease")
DEADLINE = 120


def gpg(home, *arguments, **options):
    """gpg's output, in a home of its own; a key with a passphrase fails at
    once, rather than wait for one."""
    return run(["gpg", "--homedir", home, "--batch", "--no-tty", "--pinentry-mode", "error", *arguments],
               within=DEADLINE, capture=True, **options).stdout


def end_agent(home):
    """The home's gpg-agent, which would outlive the run, ended."""
    run(["gpgconf", "--homedir", home, "--kill", "all"], within=DEADLINE, check=False, capture=True)


@contextlib.contextmanager
def imported(secret_key_file):
    """A GnuPG home holding the key of the file alone, and the key's
    fingerprint; its agent is ended and the home removed afterwards."""
    # A short path: gpg-agent's socket lives in the home, and a socket's
    # path has at most 107 bytes.
    home = tempfile.mkdtemp(prefix="heartbeat-gnupg-", dir="/tmp")
    try:
        gpg(home, "--import", secret_key_file)
        listed = gpg(home, "--with-colons", "--list-secret-keys").splitlines()
        keys = [listed[at + 1].split(":")[9] for at, line in enumerate(listed)
                if line.startswith("sec:") and at + 1 < len(listed) and listed[at + 1].startswith("fpr:")]
        if len(keys) != 1:
            fail(f"{secret_key_file} holds {len(keys)} secret keys, not one")
        yield home, keys[0]
    finally:
        end_agent(home)
        shutil.rmtree(home, ignore_errors=True)


def export_public(home, fingerprint, path):
    """The key's public half alone, binary, as apt's Signed-By takes it."""
    gpg(home, "--yes", "--output", path, "--export-options", "export-minimal", "--export", fingerprint)


def sign(home, fingerprint, path, output, clear=False):
    """A signature of path by the key: detached and armoured, or path
    clear-signed (InRelease)."""
    how = ["--clearsign"] if clear else ["--armor", "--detach-sign"]
    gpg(home, "--local-user", fingerprint, "--yes", "--output", output, *how, path)


def field(stanza, name):
    """A field's value in a stanza of apt's Packages, or nothing."""
    return next((line.split(":", 1)[1].strip() for line in stanza.splitlines() if line.startswith(name + ":")), "")


def repository(folder, debs, home, fingerprint, epoch):
    """A flat apt repository in folder (made anew) of the .debs, signed."""
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    for deb in debs:
        shutil.copyfile(deb, os.path.join(folder, os.path.basename(deb)))
    listed = run(["apt-ftparchive", "packages", "."], cwd=folder, within=DEADLINE, capture=True).stdout
    # apt-ftparchive lists the .debs in the order the folder gives them.
    stanzas = sorted((stanza.strip("\n") for stanza in listed.split("\n\n") if stanza.strip()),
                     key=lambda stanza: (field(stanza, "Package"), field(stanza, "Architecture")))
    with open(os.path.join(folder, "Packages"), "w", encoding="utf-8") as file:
        file.write("".join(stanza + "\n\n" for stanza in stanzas))
    architectures = " ".join(sorted({field(stanza, "Architecture") for stanza in stanzas}))
    settings = {"Origin": "cpu-heartbeat", "Label": "cpu-heartbeat", "Architectures": architectures,
                "Date": time.strftime("%a, %d %b %Y %H:%M:%S UTC", time.gmtime(epoch))}
    options = [word for name, value in settings.items() for word in ("-o", f"APT::FTPArchive::Release::{name}={value}")]
    # Made outside the folder: apt-ftparchive would list a Release there in itself.
    release = run(["apt-ftparchive", *options, "release", "."], cwd=folder, within=DEADLINE, capture=True).stdout
    with open(os.path.join(folder, "Release"), "w", encoding="utf-8") as file:
        file.write(release)
    sign(home, fingerprint, os.path.join(folder, "Release"), os.path.join(folder, "InRelease"), clear=True)


def throwaway(path, name="heartbeat throwaway release key <release@heartbeat.invalid>"):
    """A new key without passphrase, its secret half written to path
    (ASCII-armoured, as the maintainer gives one); its fingerprint."""
    home = tempfile.mkdtemp(prefix="heartbeat-gnupg-", dir="/tmp")
    try:
        gpg(home, "--passphrase", "", "--quick-gen-key", name, "ed25519", "sign", "never")
        gpg(home, "--yes", "--output", path, "--armor", "--export-secret-keys")
        return gpg(home, "--with-colons", "--list-secret-keys").split("\nfpr:")[1].split(":")[8]
    finally:
        end_agent(home)
        shutil.rmtree(home, ignore_errors=True)


def publish(dist, key):
    """The key's public half among the release files, listed in SHA256SUMS
    as they are; without a key, says once that nothing will be signed."""
    if not key:
        print("=== No release key given (scripts/package says how): no apt repository, and SHA256SUMS unsigned")
        return
    with imported(key) as (home, fingerprint):
        export_public(home, fingerprint, os.path.join(dist, KEYRING))
        print(f"=== {KEYRING}: the release key's public half, {fingerprint}")


def sign_release(dist, key):
    """What comes after SHA256SUMS: the apt repository of the .debs, and
    SHA256SUMS's signature; nothing without a key."""
    if not key:
        return
    with imported(key) as (home, fingerprint):
        debs = sorted(os.path.join(dist, name) for name in os.listdir(dist) if name.endswith(".deb"))
        if debs:
            repository(os.path.join(dist, REPOSITORY), debs, home, fingerprint, int(os.environ["SOURCE_DATE_EPOCH"]))
            print(f"=== {REPOSITORY}/: an apt repository of the {len(debs)} .debs, signed by {fingerprint}")
        sign(home, fingerprint, os.path.join(dist, "SHA256SUMS"), os.path.join(dist, "SHA256SUMS.asc"))
        print(f"=== SHA256SUMS.asc: SHA256SUMS signed by {fingerprint}")


def main(argv):
    """The command line above."""
    if argv[:1] == ["throwaway"] and len(argv) == 2:
        print(f"=== {argv[1]}: a throwaway release key, {throwaway(argv[1])}")
    elif len(argv) == 3 and argv[0] in ("public", "sign"):
        (publish if argv[0] == "public" else sign_release)(argv[1], argv[2])
    else:
        sys.exit(__doc__.split("\n\n")[1])

