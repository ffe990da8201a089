"""A registry of the check's own: Debian's docker-registry on 127.0.0.1,
on a port the kernel picks (two checks side by side never meet), its
storage in a folder of the check's, ended by its pid; and what a registry's
index lists."""
import json
from pathlib import Path

from machinery.run import fail, run, start, wait_until


def listening(pid, net=()):
    """The address a process listens on, 127.0.0.1:PORT, or None yet: in
    the network namespace net enters, or the check's."""
    sockets = run([*net, "ss", "-Hltnp"], capture=True, within=60).stdout
    return next((line.split()[3] for line in sockets.splitlines() if f"pid={pid}," in line), None)


def start_registry(folder, net=()):
    """The registry, run through net (a network namespace's nsenter) or as
    it is, once it listens: its process and address."""
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "config.yml").write_text(
        f"version: 0.1\nlog:\n  level: warn\nstorage:\n  filesystem:\n    rootdirectory: {folder}/storage\n"
        "http:\n  addr: 127.0.0.1:0\n")
    with open(folder / "registry.log", "w") as log:
        process = start([*net, "docker-registry", "serve", folder / "config.yml"], stdout=log, stderr=log)
    address = wait_until(lambda: listening(process.pid, net) or process.poll() is not None, 30,
                         f"the registry (pid {process.pid}) to listen")
    if address is True:
        fail("the registry did not start; its log ends:\n" + (folder / "registry.log").read_text()[-2000:])
    return process, address


def index_platforms(raw):
    """The platforms and manifests of an image index (its JSON), one
    "PLATFORM DIGEST" each, sorted, the platform as targets.tsv names it; of
    what is no index, what it is."""
    top = json.loads(raw)
    if "manifests" not in top:
        return [f"no index but {top.get('mediaType')}"]
    return sorted("/".join(filter(None, (m.get("platform", {}).get(key) for key in ("os", "architecture", "variant"))))
                  + f" {m.get('digest')}" for m in top["manifests"])
