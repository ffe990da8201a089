"""The signed image: the README's maintainer's lines push the archive to a
registry of the check's own, signed by a release key made for the check (an
OpenPGP key, as HEARTBEAT_RELEASE_KEY names one: a file, no passphrase); the
signatures skopeo writes to the folder registries.d names are served from
127.0.0.1 as a web server would. Then the README's user's lines make this
Podman require that key's signature, and its pull line takes the image. One
table of what the registry and the signatures hold: the key's signature
pulls, and no signature, another key's, the key's for another tag or name,
and the key's for another digest are each refused, by Podman, with its own
message.

The README's lines write /etc/containers and /srv as printed: both are the
check's own copies, mounted over the machine's in the check's mount
namespace, and unmounted once these checks are done, so that no other check
is held to the signatures."""
import shutil
import subprocess
import sys

import pytest

from containers import NAME, VERSION, readme_line
from machinery.engines import ask, trust_registry
from machinery.handoffs import handing
from machinery.registry import index_platforms, listening
from machinery.run import end, run, start, wait_until

pytestmark = [pytest.mark.engine, pytest.mark.root]

PUSH_LINES = ["gpg --import ", "sudo mkdir -p /etc/containers/registries.d",
              "printf 'docker:\\n  REGISTRY/cpu-heartbeat:\\n    lookaside-staging: ", "skopeo copy --all --sign-by "]
USER_LINES = ["sudo install -D -m 644 cpu-heartbeat-archive-keyring.gpg ", "sudo podman image trust set ",
              "sudo mkdir -p /etc/containers/registries.d",
              "printf 'docker:\\n  REGISTRY/cpu-heartbeat:\\n    lookaside: ", "podman pull REGISTRY/"]


def as_run(line, state):
    """A README line of these checks as run: the check's placeholders filled
    in, and no sudo (the check is root, and Debian's sudo may be absent)."""
    for word, value in (("sudo ", ""), ("REGISTRY", state["registry"]), ("FINGERPRINT", state["release"]),
                        ("SIGNATURES", f"http://{state.get('signatures')}")):
        line = line.replace(word, value)
    return line


def signed_run(state, folder, gnupghome, line, skopeo_options=()):
    """Runs a README line as printed (as_run), in folder: a podman line with
    the check's Podman, a skopeo copy with the flag the README gives a
    registry on plain HTTP, the others by a shell; GnuPG's keyring is the
    one named, and the home an empty one, so that no user's policy or
    registries.d is read. Its status and its output's last lines."""
    line = as_run(line, state)
    words = line.split()
    env = {"GNUPGHOME": str(gnupghome), "HOME": str(state["folder"] / "home"),
           **handing(release_key=state["folder"] / "release-key.asc")}
    podman = state["podman"]
    if line.startswith("podman "):
        command, env = [*podman.command, *words[1:]], {**podman.env, **env}
    elif line.startswith("skopeo copy "):
        command = ["skopeo", *skopeo_options, "copy", "--dest-tls-verify=false", *words[2:]]
    else:
        command = ["bash", "-c", line]
    done = run(command, check=False, capture=True, cwd=folder, env=env, within=600)
    return done.returncode, (done.stdout + done.stderr).strip()


def key(folder, name):
    """A key with no passphrase in the check's keyring: its fingerprint."""
    run(["gpg", "--homedir", folder, "--batch", "--quiet", "--passphrase", "", "--quick-generate-key",
         f"{name} <{name}@heartbeat.invalid>", "ed25519", "sign", "never"], capture=True, within=120)
    listed = run(["gpg", "--homedir", folder, "--with-colons", "--list-keys", f"{name}@heartbeat.invalid"],
                 capture=True, within=60).stdout
    return next(line.split(":")[9] for line in listed.splitlines() if line.startswith("fpr:"))


@pytest.fixture(scope="module")
def signed(work, podman, registry, image):
    """The maintainer's push, signed, then Podman made to require the
    signature, by the README's lines; the state the rows share."""
    folder = work / "signed"
    for name in ("home", "keys", "maintainer", "download", "srv", "push.d"):
        (folder / name).mkdir(parents=True, exist_ok=True)
    (folder / "keys").chmod(0o700)
    (folder / "maintainer").chmod(0o700)
    shutil.copytree("/etc/containers", folder / "etc", symlinks=True)
    mounts = []
    for copy, mount in ((folder / "etc", "/etc/containers"), (folder / "srv", "/srv")):
        run(["mount", "--bind", copy, mount], within=60)
        mounts.append(mount)
    trust_registry(podman.folder, registry)
    server = None
    try:
        # The release key, a file as the maintainer keeps it, its public part
        # as a user downloads it from the release files (the keyring, binary,
        # as apt and gpgv read it too); and another key.
        state = {"folder": folder, "podman": podman, "registry": registry, "image": image,
                 "release": key(folder / "keys", "release"), "other": key(folder / "keys", "other")}
        (folder / "release-key.asc").write_text(run(["gpg", "--homedir", folder / "keys", "--batch", "--armor",
                                                     "--export-secret-keys", state["release"]],
                                                    capture=True).stdout)
        (folder / "download" / "cpu-heartbeat-archive-keyring.gpg").write_bytes(subprocess_bytes(
            ["gpg", "--homedir", folder / "keys", "--batch", "--export", state["release"]]))
        lines = [readme_line(words) for words in PUSH_LINES]
        assert all(lines), f"README: the maintainer's push, signed: not all of {PUSH_LINES} under Containers"
        for line in lines:
            status, said = signed_run(state, image.parent if line.startswith("skopeo copy ") else folder / "home",
                                      folder / "maintainer", line)
            assert status == 0, f"{as_run(line, state)}: {said[-300:]}"
        state["push"] = lines[-1]
        # The folder skopeo wrote the signatures to, served as it is.
        with open(folder / "http.log", "w") as log:
            server = start([sys.executable, "-m", "http.server", "--bind", "127.0.0.1", "--directory",
                            "/srv/signatures", "0"], stdout=log, stderr=log)
        state["signatures"] = wait_until(lambda: listening(server.pid) or server.poll() is not None, 30,
                                         f"the signatures' web server (pid {server.pid}) to listen")
        # Pushed again, as the rows do, by the maintainer's registries.d.
        for file in (folder / "etc" / "registries.d").glob("*.yaml"):
            shutil.copy(file, folder / "push.d")
        lines = [readme_line(words) for words in USER_LINES]
        assert all(lines), f"README: Podman made to require the signature: not all of {USER_LINES} under Containers"
        for line in lines[:-1]:
            status, said = signed_run(state, folder / "download", folder / "home", line)
            assert status == 0, f"{as_run(line, state)}: {said[-300:]}"
        state["pull"] = lines[-1]
        # This machine's image in the registry, and another one's.
        raw = run(["skopeo", "inspect", "--raw", "--tls-verify=false", f"docker://{registry}/{NAME}:{VERSION}"],
                  capture=True, within=300).stdout
        state["platforms"] = [line.split() for line in index_platforms(raw)]
        yield state
    finally:
        if server:
            end(server)
        # GnuPG's agents, started by the signing, each for its home.
        for home in ("keys", "maintainer"):
            run(["gpgconf", "--homedir", folder / home, "--kill", "all"], check=False, within=60)
        for mount in reversed(mounts):
            run(["umount", mount], check=False, within=60)


def subprocess_bytes(command):
    """A command's output as bytes: a binary keyring."""
    return subprocess.run([str(word) for word in command], capture_output=True, check=True, timeout=60).stdout


def test_signatures_served(signed):
    found = list((signed["folder"] / "srv" / "signatures").rglob("signature-1"))
    assert signed["signatures"] is not True and found, \
        f"/srv/signatures, the signatures skopeo wrote ({len(found)}), served on {signed['signatures']}"


# What the registry and the signatures hold (the README's push line, as
# printed or changed as the row says), and Podman's verdict on the README's
# pull line: pulled, or refused with its message (REGISTRY, OTHER and DIGEST
# standing for the check's registry, another platform's digest).
ROWS = [
    ("signed by the release key (the README's lines)", "as printed", None),
    ("unsigned", "no --sign-by", "A signature was required, but no signature exists"),
    ("signed by another key", "--sign-by OTHER", "Invalid GPG signature"),
    ("signed by the release key for another tag", f"--sign-identity REGISTRY/{NAME}:1.0.1",
     f"Signature for identity REGISTRY/{NAME}:1.0.1 is not accepted"),
    ("signed by the release key for another name", f"--sign-identity REGISTRY/heartbeat:{VERSION}",
     f"Signature for identity REGISTRY/heartbeat:{VERSION} is not accepted"),
    ("the release key's signature of another digest, in place of the image's", "another platform's signature",
     "Signature for digest DIGEST does not match"),
]


@pytest.mark.parametrize("row, how, refusal", ROWS, ids=[row[1] for row in ROWS])
def test_pull(signed, platform, row, how, refusal):
    state, folder = signed, signed["folder"]
    mine = next(digest for name, digest in state["platforms"] if name == platform)
    other = next(digest for name, digest in state["platforms"] if name != platform)
    line = state["push"]
    if how == "no --sign-by":
        line = line.replace(" --sign-by FINGERPRINT", "")
    elif how == "--sign-by OTHER":
        line = line.replace("FINGERPRINT", state["other"])
    elif how.startswith("--sign-identity"):
        line = line.replace(" --sign-by FINGERPRINT", f" --sign-by FINGERPRINT {how}")
    if how != "as printed":
        for signature in (folder / "srv" / "signatures").iterdir():
            shutil.rmtree(signature)
        status, said = signed_run(state, state["image"].parent, folder / "keys", line,
                                  skopeo_options=("--registries.d", str(folder / "push.d")))
        if how == "another platform's signature" and status == 0:
            signatures = folder / "srv" / "signatures"
            shutil.copy(signatures / f"{NAME}@{other.replace(':', '=')}" / "signature-1",
                        signatures / f"{NAME}@{mine.replace(':', '=')}" / "signature-1")
        assert status == 0, f"{row}: {as_run(line, state)} ({how}): {said[-300:]}"
    status, said = signed_run(state, folder / "home", folder / "home", state["pull"])
    pulled = as_run(state["pull"], state).split()[-1]
    stored = ask(state["podman"], "image", "exists", pulled, check=False).returncode == 0
    ask(state["podman"], "rmi", "-f", pulled, check=False)
    progress = ("Trying to pull", "Getting image", "Copying", "Writing manifest", "Storing signatures",
                "Checking if image")
    said = " ".join(line for line in said.splitlines() if not line.startswith(progress))
    pull = as_run(state["pull"], state)
    if refusal is None:
        assert status == 0 and stored, f"{row}: {pull}: pulled ({platform}, {mine}): status {status}, image " \
            f"stored: {stored}; it printed: {said}"
        return
    # Podman 5 quotes the identity it names, Podman 4.3 does not.
    refusal = refusal.replace("REGISTRY", state["registry"]).replace("DIGEST", other)
    assert status != 0 and not stored and f"Source image rejected: {refusal}" in said.replace('"', ""), \
        f"{row}: {pull}: refused with \"{refusal}\", nothing stored: status {status}, image stored: {stored}; " \
        f"it printed: {said}"
    print(f"{row}: {pull}: refused, nothing stored: {said}")
