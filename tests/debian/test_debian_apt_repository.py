"""The signed release as a user takes it, in a fresh root of each Debian
release: the README's lines for the apt repository, as printed, install
version N from dist/apt/ served over HTTP on 127.0.0.1; once the repository
is replaced by N+1's (the amd64 .deb with its control's Version bumped,
signed by the same key), the README's upgrade line brings N+1, and its
lines that remove the repository's files leave it offered no more; a
repository whose Packages was altered (its amd64 Version made N+1's, bytes
as many), or one signed by another key, is refused by apt, which installs
nothing. The README's Verify line passes dist/'s SHA256SUMS, and gpgv
refuses one altered by one digit, and one signed by another key. The root
runs every case in one go (scripts/in-debian-root/apt-repository), once per
release for all its rows of CASES; each row is judged by the tool's status
and its own words.

And scripts/package's two signing steps (release_key's publish, then
sign_release), on a copy of dist/'s SHA256SUMS and amd64 .deb: without the key they
say so in one line and make nothing; with it, they sign.

The release key is the one that signed dist/ (HEARTBEAT_RELEASE_KEY), which
signs N+1's repository too. The HTTP server is a thread of this check, so
it ends with it."""
import functools
import http.server
import re
import shutil
import threading
import time
from pathlib import Path

import pytest

from machinery import ROOT, debian_roots, handoffs, readme, release_key, roots
from machinery.debian_roots import run_in
from machinery.run import run

pytestmark = [pytest.mark.slow, pytest.mark.root]

NAME = "apt-repository"

# What the root runs, and how each case must end: accepted or refused, the
# words its tool must say (apt's or gpgv's), and the package's state after
# it (N, N+1, none, or None where it is not asked).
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
RELEASES = debian_roots.releases()


def tool_lines(log):
    """The lines apt and gpgv print of what they refused or found."""
    return [line for line in log.splitlines() if re.match(r"(E|W|Err):|gpgv: (Good|BAD|Can't)", line)]


@pytest.fixture(scope="session")
def repository_lines():
    """The blocks in the README's order: Verify's signature line and its
    fingerprint line, the repository's install lines and its upgrade line,
    and Uninstall's lines that remove the repository's files."""
    marked = [block.lines for block in readme.blocks((ROOT / "README.md").read_text(), NAME)]
    verify, shows, install, upgrades, forget = (marked + [[]] * 5)[:5]
    show, upgrade = (lines[0] if len(lines) == 1 else None for lines in (shows, upgrades))
    install_text = "\n".join(install)
    assert (len(marked) == 5 and verify[:1] and verify[0].startswith("gpgv ") and show
            and show.startswith("gpg --show-keys ") and "RELEASES/apt/" in install_text and upgrade
            and " upgrade" in upgrade and len(forget) == 2 and forget[0].startswith("sudo rm ")
            and forget[1] == "sudo apt-get update"), \
        (f"README.md: the {len(marked)} blocks marked tested-by={NAME} (of 5: gpgv; gpg --show-keys; the install "
         f"lines, RELEASES/apt/ in them; the upgrade line; sudo rm and sudo apt-get update): {marked}")
    return {"verify": "\n".join(verify), "show": show, "install": install_text, "upgrade": upgrade,
            "forget": "\n".join(forget)}


@pytest.fixture(scope="session")
def key_file():
    key = handoffs.release_key()
    assert key and key.is_file(), \
        (f"the release key that signed {handoffs.DIST}: {key}: no HEARTBEAT_RELEASE_KEY, which signs N+1's "
         "repository too")
    for name in (release_key.KEYRING, "SHA256SUMS.asc", f"{release_key.REPOSITORY}/InRelease"):
        assert (handoffs.DIST / name).is_file(), \
            f"no {handoffs.DIST}/{name}: scripts/package signs with HEARTBEAT_RELEASE_KEY only"
    return key


def next_version_deb(deb, folder, version):
    """deb with its control's Version made version: a .deb of N+1 for apt's
    choice alone."""
    def bumped(unpacked):
        control = unpacked / "DEBIAN/control"
        control.write_text(re.sub(r"(?m)^Version: .*$", f"Version: {version}", control.read_text()))
    made = debian_roots.rebuilt(deb, folder, "next", bumped)
    return made.replace(folder / f"cpu-heartbeat_{version}_amd64.deb")


def prepared(exchange, key, deb, version, bumped):
    """The exchange's folders: the downloaded release files, the
    repositories and the wrong sums; the two keys' fingerprints."""
    release, repositories, sums = exchange / "release", exchange / "repositories", exchange / "sums"
    release.mkdir(parents=True)
    for name in (release_key.KEYRING, "SHA256SUMS", "SHA256SUMS.asc"):
        shutil.copyfile(handoffs.DIST / name, release / name)
    shutil.copytree(handoffs.DIST / release_key.REPOSITORY, repositories / "release")
    # One Version changed, to as many bytes: the Release's sums no longer fit.
    packages = shutil.copytree(repositories / "release", repositories / "altered") / "Packages"
    text = packages.read_text()
    wrong = re.sub(rf"(?m)^Version: {re.escape(version)}$", f"Version: {bumped}", text)
    assert len(wrong) == len(text) and wrong != text, "no Version to alter in the same bytes"
    packages.write_text(wrong)
    release_key.throwaway(str(exchange / "other-key.asc"), "another key <another@heartbeat.invalid>")
    with release_key.imported(str(exchange / "other-key.asc")) as (home, other):
        signed_otherwise = shutil.copytree(repositories / "release", repositories / "other-key")
        release_key.sign(home, other, str(signed_otherwise / "Release"), str(signed_otherwise / "InRelease"),
                         clear=True)
        for case in ("altered", "other-key"):
            shutil.copytree(release, sums / case)
        altered = (sums / "altered/SHA256SUMS").read_text()
        (sums / "altered/SHA256SUMS").write_text(("1" if altered[0] != "1" else "2") + altered[1:])
        release_key.sign(home, other, str(sums / "other-key/SHA256SUMS"), str(sums / "other-key/SHA256SUMS.asc"))
    with release_key.imported(str(key)) as (home, fingerprint):
        # Dated now: apt takes no Release dated ahead of its clock.
        release_key.repository(str(repositories / "next"), [str(next_version_deb(deb, exchange, bumped))], home,
                               fingerprint, int(time.time()))
    return fingerprint, other


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *arguments):
        pass


@pytest.fixture(scope="session")
def apt_root(request, repository_lines, key_file, deb, version, tmp_path_factory):
    """Every case run in a fresh root of the release, dist/apt/ and the
    others served by a thread of this check on 127.0.0.1: the release, the
    folder of each case's log, status and package state, and the versions."""
    release = request.param
    upstream, revision = version.rsplit("-", 1)
    bumped = f"{upstream}-{int(revision) + 1}"
    exchange = tmp_path_factory.mktemp(f"apt-repository-{release}")
    fingerprint, other = prepared(exchange, key_file, deb, version, bumped)
    # The README's fingerprint line, on the keyring the user downloaded.
    home = tmp_path_factory.mktemp("gnupg")
    lines = repository_lines
    shown = run(["sh", "-c", lines["show"]], cwd=exchange / "release", env={"GNUPGHOME": str(home)}, within=60,
                check=False, capture=True)
    assert fingerprint in shown.stdout.replace(" ", ""), \
        f"'{lines['show']}' shows not the release key's fingerprint, {fingerprint}: {shown.stdout}{shown.stderr}"
    served = exchange / "served"
    served.mkdir()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Quiet, directory=served))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    address = f"http://127.0.0.1:{server.server_address[1]}/{release}"
    try:
        run_in(roots.debian_root(release), exchange, NAME, lines["install"].replace("RELEASES", address),
               lines["upgrade"], lines["verify"], lines["forget"], log=exchange / "root.log")
    finally:
        server.shutdown()
    return release, exchange / "out" / release, {"N": f"installed {version}", "N+1": f"installed {bumped}"}, other


# The cases of one release share its root's run: a worker of their own.
@pytest.mark.parametrize("apt_root, what, case, accepted, words, state",
                         [pytest.param(release, *row, marks=pytest.mark.xdist_group(f"apt-repository-{release}"),
                                       id=f"{release}-{row[1]}") for release in RELEASES for row in CASES],
                         indirect=["apt_root"])
def test_apt_repository(apt_root, what, case, accepted, words, state):
    release, out, states, other = apt_root
    log = (out / f"{case}.log").read_text(errors="replace")
    status = int((out / f"{case}.status").read_text())
    installed = (out / f"{case}.installed").read_text().strip()
    installed = installed if installed.startswith("installed ") else ""
    words = words.format(other=other, other_id=other[-16:])
    found = re.search(words, log)
    print(f"{release}: {what}: {'accepted' if accepted else 'refused'}: "
          f"{'; '.join(tool_lines(log)) or (found.group(0) if found else '')}")
    assert (status == 0) == accepted and found and (state is None or installed == states.get(state, "")), \
        (f"{release}: {what}: {'accepted' if accepted else 'refused'}: status {status}, cpu-heartbeat "
         f"{installed or 'not installed'}, {'saying' if found else 'not saying'} {words!r}:\n{log}")


# scripts/package's two steps of signing, with no key and with the release
# key: what they must print, a line each, and the files they must add.
PACKAGING = [
    ("without a release key", False,
     [r"=== No release key given \(scripts/package says how\): no apt repository, and SHA256SUMS unsigned"], set()),
    ("with the release key", True,
     [r"=== cpu-heartbeat-archive-keyring\.gpg: the release key's public half, [0-9A-F]{40}",
      r"=== apt/: an apt repository of the 1 \.debs, signed by [0-9A-F]{40}",
      r"=== SHA256SUMS\.asc: SHA256SUMS signed by [0-9A-F]{40}"],
     {release_key.KEYRING, release_key.REPOSITORY, "SHA256SUMS.asc"}),
]


@pytest.mark.parametrize("what, keyed, said, added", PACKAGING, ids=[row[0] for row in PACKAGING])
def test_packaging_signing_steps(what, keyed, said, added, key_file, deb, tmp_path, capsys, monkeypatch):
    """scripts/package's two steps of signing, as it takes them
    (release_key's publish, then sign_release), on a copy of dist/'s
    SHA256SUMS and amd64 .deb."""
    for path in (handoffs.DIST / "SHA256SUMS", deb):
        shutil.copyfile(path, tmp_path / path.name)
    monkeypatch.setenv("SOURCE_DATE_EPOCH", "0")
    for step in (release_key.publish, release_key.sign_release):
        step(str(tmp_path), str(key_file) if keyed else "")
    output = capsys.readouterr().out.splitlines()
    made = {path.name for path in Path(tmp_path).iterdir()} - {"SHA256SUMS", deb.name}
    assert (made == added and len(output) == len(said)
            and all(re.fullmatch(pattern, line) for pattern, line in zip(said, output))), \
        f"scripts/package {what}: files added {sorted(made)}, said {output}"
    print(f"scripts/package {what}: " + " / ".join(output))
