#!/usr/bin/env python3
"""The signed release as a user takes it, in a fresh root of a Debian
release: the README's lines for the apt repository, as printed, install
version N from dist/apt/ served over HTTP on 127.0.0.1; once the repository
is replaced by N+1's (the amd64 .deb with its control's Version bumped,
signed by the same key), the README's upgrade line brings N+1, and its lines that remove the
repository's files leave it offered no more; a repository
whose Packages was altered (its amd64 Version made N+1's, bytes as many), or
one signed by another key, is refused by apt, which installs nothing. The
README's Verify line passes dist/'s SHA256SUMS, and gpgv refuses one altered
by one digit, and one signed by another key. Each case is a row of CASES,
judged by the tool's status and its own words, which are shown.

    check_apt_repository.py DIST README.md ROOT-TARBALL RELEASE-KEY
    check_apt_repository.py --packaging DIST RELEASE-KEY

The second runs scripts/package's two signing steps (PACKAGING) on a copy of
DIST's SHA256SUMS and amd64 .deb, without the key, which must say so in one
line and make nothing, and with it.

RELEASE-KEY is the file of the key that signed DIST (HEARTBEAT_RELEASE_KEY),
which signs N+1's repository too. The root runs
scripts/in-debian-root/apt-repository through scripts/debian-root; the
HTTP server is a thread of this check, so it ends with it.
"""
import functools
import http.server
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from machinery import keeper
from machinery import readme as readme_blocks
import release_key
from checks import check, summary

NAME = "apt-repository"
# The root's deadline: three apt-get updates, a Debian package or two
# installed (sudo, gpgv), the roots' unpacking.
DEADLINE = 600

# What the root runs, and how each case must end: its status (0, or any
# refusal), the words its tool must say (apt's or gpgv's), and the package's
# state after it (N, N+1, or none).
CASES = [
    ("the README's install lines, on dist/apt/", "install", True, r"Setting up cpu-heartbeat", "N"),
    ("the README's upgrade line, once apt/ is N+1's", "upgrade", True, r"Setting up cpu-heartbeat", "N+1"),
    # Only dpkg's record is left: the repository no longer offers it.
    ("the README's lines that remove the repository's files, then apt-get update", "forget", True,
     r"\*\*\* \S+ 100\n\s+100 /var/lib/dpkg/status\n", "N+1"),
    ("the README's Verify line, on dist/'s SHA256SUMS", "sums", True, r"Good signature from", None),
    ("a repository whose Packages was altered", "altered", False, r"Hash Sum mismatch", ""),
    # Debian 12's apt names the key by its long ID (gpgv's), 13's by its
    # fingerprint (sqv's): the other key's, whose fingerprint is {other}.
    ("a repository signed by another key", "other-key", False,
     r"NO_PUBKEY {other_id}|Missing key {other}, which is needed to verify signature", ""),
    ("SHA256SUMS altered by one digit", "sums-altered", False, r"BAD signature from", None),
    ("SHA256SUMS signed by another key", "sums-other-key", False, r"Can't check signature: No public key", None),
]


def tool_lines(log):
    """The lines apt and gpgv print of what they refused or found."""
    return [line for line in log.splitlines() if re.match(r"(E|W|Err):|gpgv: (Good|BAD|Can't)", line)]


def next_deb(deb, folder, version):
    """deb with its control's Version made version: a .deb of N+1 for apt's
    choice alone."""
    unpacked = os.path.join(folder, "unpacked")
    subprocess.run(["dpkg-deb", "-R", deb, unpacked], check=True, timeout=60)
    control = os.path.join(unpacked, "DEBIAN", "control")
    with open(control, encoding="utf-8") as file:
        text = file.read()
    with open(control, "w", encoding="utf-8") as file:
        file.write(re.sub(r"(?m)^Version: .*$", f"Version: {version}", text))
    made = os.path.join(folder, f"cpu-heartbeat_{version}_amd64.deb")
    subprocess.run(["dpkg-deb", "--root-owner-group", "-b", unpacked, made], check=True, capture_output=True,
                   timeout=60)
    shutil.rmtree(unpacked)
    return made


def prepare(dist, exchange, key_file, version, bumped):
    """The exchange's folders: the downloaded release files, the
    repositories and the wrong sums."""
    release = os.path.join(exchange, "release")
    os.makedirs(release)
    if not check(key_file and os.path.isfile(key_file), f"the release key that signed {dist}: {key_file!r}",
                 "no HEARTBEAT_RELEASE_KEY, which signs N+1's repository too"):
        return summary("the apt repository")
    for name in (release_key.KEYRING, "SHA256SUMS", "SHA256SUMS.asc"):
        shutil.copyfile(os.path.join(dist, name), os.path.join(release, name))
    repositories, sums = os.path.join(exchange, "repositories"), os.path.join(exchange, "sums")
    shutil.copytree(os.path.join(dist, release_key.REPOSITORY), os.path.join(repositories, "release"))
    # One Version changed, to as many bytes: the Release's sums no longer fit.
    altered = os.path.join(repositories, "altered")
    shutil.copytree(os.path.join(repositories, "release"), altered)
    packages = os.path.join(altered, "Packages")
    with open(packages, encoding="utf-8") as file:
        text = file.read()
    wrong = re.sub(rf"(?m)^Version: {re.escape(version)}$", f"Version: {bumped}", text)
    assert len(wrong) == len(text) and wrong != text, "no Version to alter in the same bytes"
    with open(packages, "w", encoding="utf-8") as file:
        file.write(wrong)
    other_file = os.path.join(exchange, "other-key.asc")
    release_key.throwaway(other_file, "another key <another@heartbeat.invalid>")
    with release_key.imported(other_file) as (home, other):
        sign_otherwise(repositories, sums, release, home, other)
    with release_key.imported(key_file) as (home, fingerprint):
        deb = next_deb(os.path.join(dist, f"cpu-heartbeat_{version}_amd64.deb"), exchange, bumped)
        # Dated now: apt takes no Release dated ahead of its clock.
        release_key.repository(os.path.join(repositories, "next"), [deb], home, fingerprint, int(time.time()))
        return fingerprint, other


def sign_otherwise(repositories, sums, release, home, fingerprint):
    """The release's repository, and its SHA256SUMS, signed by another key;
    and its SHA256SUMS altered by one digit."""
    signed_otherwise = os.path.join(repositories, "other-key")
    shutil.copytree(os.path.join(repositories, "release"), signed_otherwise)
    release_key.sign(home, fingerprint, os.path.join(signed_otherwise, "Release"),
                     os.path.join(signed_otherwise, "InRelease"), clear=True)
    for case in ("altered", "other-key"):
        folder = os.path.join(sums, case)
        os.makedirs(folder)
        for name in (release_key.KEYRING, "SHA256SUMS", "SHA256SUMS.asc"):
            shutil.copyfile(os.path.join(release, name), os.path.join(folder, name))
    with open(os.path.join(sums, "altered", "SHA256SUMS"), "r+", encoding="utf-8") as file:
        text = file.read()
        file.seek(0)
        file.write(("1" if text[0] != "1" else "2") + text[1:])
    release_key.sign(home, fingerprint, os.path.join(sums, "other-key", "SHA256SUMS"),
                     os.path.join(sums, "other-key", "SHA256SUMS.asc"))


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *arguments):
        pass


def run_root(root_tarball, exchange, arguments, log_path):
    """scripts/debian-root run with the root's script, under a keeper and a
    deadline; its status."""
    with open(log_path, "wb") as log:
        kept = keeper.Kept(["scripts/debian-root", "run", root_tarball, exchange,
                            "scripts/in-debian-root/apt-repository", *arguments],
                           os.getcwd(), dict(os.environ), stdout=log.fileno(), stderr=log.fileno())
        try:
            ends = time.monotonic() + DEADLINE
            while kept.poll() is None and time.monotonic() < ends:
                time.sleep(0.2)
            return kept.poll()
        finally:
            kept.end()


# scripts/package's two steps of signing (release_key.py public, then sign),
# with no key and with the release key: what they must print, a line each,
# and the files they must add to the release files.
PACKAGING = [
    ("without a release key", False,
     [r"=== No release key given \(scripts/package says how\): no apt repository, and SHA256SUMS unsigned"], set()),
    ("with the release key", True,
     [r"=== cpu-heartbeat-archive-keyring\.gpg: the release key's public half, [0-9A-F]{40}",
      r"=== apt/: an apt repository of the 1 \.debs, signed by [0-9A-F]{40}",
      r"=== SHA256SUMS\.asc: SHA256SUMS signed by [0-9A-F]{40}"],
     {release_key.KEYRING, release_key.REPOSITORY, "SHA256SUMS.asc"}),
]


def packaging(dist, key_file):
    """PACKAGING's rows, each on a copy of dist/'s SHA256SUMS and amd64
    .deb."""
    deb = next(name for name in sorted(os.listdir(dist)) if name.endswith("_amd64.deb"))
    for what, keyed, said, added in PACKAGING:
        with tempfile.TemporaryDirectory(prefix="heartbeat-signing-") as folder:
            for name in ("SHA256SUMS", deb):
                shutil.copyfile(os.path.join(dist, name), os.path.join(folder, name))
            output, statuses = [], []
            for step in ("public", "sign"):
                done = subprocess.run([sys.executable, "scripts/release_key.py", step, folder, key_file if keyed else ""],
                                      capture_output=True, text=True, timeout=120,
                                      env=dict(os.environ, SOURCE_DATE_EPOCH="0"))
                output += done.stdout.splitlines()
                statuses.append(done.returncode)
            made = set(os.listdir(folder)) - {"SHA256SUMS", deb}
        right = (statuses == [0, 0] and made == added and len(output) == len(said)
                 and all(re.fullmatch(pattern, line) for pattern, line in zip(said, output)))
        check(right, f"scripts/package {what}: " + " / ".join(output),
              f"statuses {statuses}, files added {sorted(made)}, said {output}")


def main(argv):
    if argv[:1] == ["--packaging"]:
        packaging(*argv[1:])
        return summary("the packaging's signing steps")
    dist, readme, root_tarball, key_file = argv
    with open(readme, encoding="utf-8") as file:
        text = file.read()
    # The blocks in the README's order: Verify's signature line and its
    # fingerprint line, the repository's install lines and its upgrade line,
    # and Uninstall's lines that remove the repository's files.
    marked = [block.lines for block in readme_blocks.blocks(text, NAME)]
    verify, shows, install, upgrades, forget = (marked + [[]] * 5)[:5]
    show, upgrade = (lines[0] if len(lines) == 1 else None for lines in (shows, upgrades))
    install_text = "\n".join(install)
    if not check(len(marked) == 5 and verify[:1] and verify[0].startswith("gpgv ") and show
                 and show.startswith("gpg --show-keys ") and "RELEASES/apt/" in install_text and upgrade
                 and " upgrade" in upgrade and len(forget) == 2 and forget[0].startswith("sudo rm ")
                 and forget[1] == "sudo apt-get update",
                 f"{readme}: the signature's and the key's fingerprint's lines, the repository's, its upgrade "
                 "line and the lines that remove its files",
                 f"the {len(marked)} blocks marked tested-by={NAME} (of 5: gpgv; gpg --show-keys; the install "
                 f"lines, RELEASES/apt/ in them; the upgrade line; sudo rm and sudo apt-get update): {marked}"):
        return summary("the apt repository")
    for name in (release_key.KEYRING, "SHA256SUMS.asc", os.path.join(release_key.REPOSITORY, "InRelease")):
        if not check(os.path.isfile(os.path.join(dist, name)), f"{dist}/{name} is there",
                     "scripts/package signs with HEARTBEAT_RELEASE_KEY only"):
            return summary("the apt repository")
    version = subprocess.run(["dpkg-parsechangelog", "-l", "debian/changelog", "-S", "Version"], check=True,
                             capture_output=True, text=True, timeout=60).stdout.strip()
    upstream, revision = version.rsplit("-", 1)
    bumped = f"{upstream}-{int(revision) + 1}"
    release = os.path.basename(root_tarball).split(".")[0]
    os.makedirs("build", exist_ok=True)
    exchange = tempfile.mkdtemp(prefix=f"apt-repository-{release}.", dir=os.path.abspath("build"))
    try:
        fingerprint, other = prepare(dist, exchange, key_file, version, bumped)
        # The README's fingerprint line, on the keyring the user downloaded.
        with tempfile.TemporaryDirectory(prefix="heartbeat-gnupg-", dir="/tmp") as home:
            shown = subprocess.run(show, shell=True, cwd=os.path.join(exchange, "release"), capture_output=True,
                                   text=True, timeout=60, env=dict(os.environ, GNUPGHOME=home))
        check(fingerprint in shown.stdout.replace(" ", ""),
              f"'{show}' shows the release key's fingerprint, {fingerprint}", shown.stdout + shown.stderr)
        served = os.path.join(exchange, "served")
        os.makedirs(served)
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Quiet, directory=served))
        threading.Thread(target=server.serve_forever, daemon=True).start()
        address = f"http://127.0.0.1:{server.server_address[1]}/{release}"
        try:
            status = run_root(root_tarball, exchange, [install_text.replace("RELEASES", address), upgrade,
                                                       "\n".join(verify), "\n".join(forget)],
                              os.path.join(exchange, "root.log"))
        finally:
            server.shutdown()
        with open(os.path.join(exchange, "root.log"), encoding="utf-8", errors="replace") as file:
            root_log = file.read()
        if not check(status == 0, f"{release}: the root ran every case", f"status {status}:\n{root_log}"):
            return summary("the apt repository")
        out = os.path.join(exchange, "out", release)
        states = {"N": f"installed {version}", "N+1": f"installed {bumped}"}
        for what, case, accepted, words, state in CASES:
            with open(os.path.join(out, case + ".log"), encoding="utf-8", errors="replace") as file:
                log = file.read()
            with open(os.path.join(out, case + ".status")) as file:
                case_status = int(file.read())
            with open(os.path.join(out, case + ".installed")) as file:
                installed = file.read().strip()
            installed = "" if not installed.startswith("installed ") else installed
            words = words.format(other=other, other_id=other[-16:])
            found = re.search(words, log)
            right = (case_status == 0) == accepted and found and (state is None or installed == states.get(state, ""))
            shown = "; ".join(tool_lines(log)) or (found.group(0) if found else "")
            verdict = f"{release}: {what}: {'accepted' if accepted else 'refused'}"
            check(right, f"{verdict}: {shown}" if right else verdict,
                  f"status {case_status}, cpu-heartbeat {installed or 'not installed'}, "
                  f"{'saying' if found else 'not saying'} {words!r}:\n{log}")
    finally:
        shutil.rmtree(exchange, ignore_errors=True)
    return summary(f"the apt repository and the signed sums in {release}")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
