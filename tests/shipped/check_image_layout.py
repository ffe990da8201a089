#!/usr/bin/python3
"""Checks the OCI image layout that scripts/make-image leaves in dist/, for
every CPU, without a container engine: the index names the image by its
version; each manifest's platform is the one its programs' ELF headers give;
each image's layer is exactly its list of entries (the static program, tini,
their licences and their folders, each with its mode, all root's, none
writable by the program's user), its config is the whole of what it should
be (tini in front of the program as a user that is not root, no ports, no
volumes, the labels of the version); and each program, unpacked from its layer,
counts in a register with its passes laid out (its machine code) and writes
its first lines (natively where this machine runs it, under qemu-user
elsewhere).

    tests/shipped/check_image_layout.py IMAGE.tar NAME VERSION REVISION CREATED

Prints one line for each check and a count at the end; exits non-zero if
any check failed.
"""
import gzip
import hashlib
import io
import json
import os
import shutil
import sys
import tarfile
import tempfile
import time

import shipped_facts
from machinery import targets
from checks import check, summary
from shipped_facts import elf_cpu, first_bytes

FIRST_LINES = shipped_facts.FIRST_LINES["linux"]
# Every CPU the image is for, from targets.tsv: what Debian calls it, its OCI
# platform, and the qemu-user that runs its programs where this machine's
# own CPU does not.
EXPECTED, QEMU = {}, {}
for row in targets.rows():
    if row["oci"] != "-":
        os_name, architecture, *variant = row["oci"].split("/")
        EXPECTED[row["target"]] = {"os": os_name, "architecture": architecture, **{"variant": v for v in variant}}
        QEMU[row["target"]] = row["qemu"]
NATIVE = {"x86_64": {"linux-amd64", "linux-i386"}, "aarch64": {"linux-arm64"}}.get(os.uname().machine, set())

PROGRAM, INIT = "usr/bin/heartbeat", "usr/bin/tini"
USER = "65534:65534"


def layer_entries(name):
    """Every entry the layer holds: its type, mode and owner. All root's and
    none writable by anyone else: the program runs as 65534, and nothing it
    could write to (a /tmp, a folder of its own) has a place in the image."""
    folders = ["usr", "usr/bin", "usr/share", "usr/share/doc", f"usr/share/doc/{name}", "usr/share/doc/tini"]
    files = {PROGRAM: 0o755, INIT: 0o755, f"usr/share/doc/{name}/LICENSE": 0o644,
             "usr/share/doc/tini/copyright": 0o644}
    return {**{path: ("folder", 0o755, 0, 0) for path in folders},
            **{path: ("file", mode, 0, 0) for path, mode in files.items()}}


def entry(member):
    kind = "folder" if member.isdir() else "file" if member.isfile() else f"type {member.type!r}"
    return (kind, member.mode, member.uid, member.gid)


def shown(found):
    kind, mode, uid, gid = found
    return f"{kind} {mode:04o} {uid}:{gid}"


def differences(found, expected, where):
    """Where a JSON value differs from the one expected, field by field, one
    string each: every field counts, the ones not expected too."""
    if isinstance(found, dict) and isinstance(expected, dict):
        return [line for key in sorted(set(found) | set(expected), key=str)
                for line in (differences(found[key], expected[key], f"{where}.{key}")
                             if key in found and key in expected else
                             [f"{where}.{key} is {json.dumps(found[key])}, expected none"] if key in found else
                             [f"{where}.{key} is missing, expected {json.dumps(expected[key])}"])]
    return [] if found == expected else [f"{where} is {json.dumps(found)}, not {json.dumps(expected)}"]


def main():
    image, name, version, revision, created = sys.argv[1:6]
    with tarfile.open(image) as layout:
        files = {member.name.rstrip("/"): member for member in layout.getmembers()}

        def read(path):
            return layout.extractfile(files[path]).read() if path in files else None

        def blob(descriptor):
            data = read("blobs/" + descriptor["digest"].replace(":", "/"))
            ok = data is not None and "sha256:" + hashlib.sha256(data).hexdigest() == descriptor["digest"] \
                and len(data) == descriptor["size"]
            if not ok:
                check(False, f"blob {descriptor['digest']} is there, its sum and size as named")
                sys.exit(summary("image layout"))
            return data

        labels = {"title": name, "version": version, "licenses": "MIT", "revision": revision, "created": created}
        labels = {f"org.opencontainers.image.{key}": value for key, value in labels.items()}
        check(json.loads(read("oci-layout") or "{}").get("imageLayoutVersion") == "1.0.0", "an OCI image layout")
        top = json.loads(read("index.json") or "{}").get("manifests", [])
        named = [d for d in top if d.get("annotations", {}).get("org.opencontainers.image.ref.name") == version]
        if not check(len(named) == 1 and named[0]["mediaType"] == "application/vnd.oci.image.index.v1+json",
                     f"index.json names {version}: one image index", json.dumps(top)):
            sys.exit(summary("image layout"))
        check(named[0]["annotations"].get("io.containerd.image.name") == f"docker.io/library/{name}:{version}",
              f"and names it {name}:{version} for engines that load it by that name")
        index = json.loads(blob(named[0]))
        check(index.get("annotations") == labels, f"the image index's annotations are the labels of version {version}",
              json.dumps(index.get("annotations")))

        found = {}
        scratch = tempfile.mkdtemp(prefix="heartbeat-image-")
        runs = []
        try:
            for descriptor in index["manifests"]:
                platform = descriptor.get("platform", {})
                label = "/".join(platform.get(k, "") for k in ("os", "architecture", "variant") if k in platform)
                manifest = json.loads(blob(descriptor))
                check(manifest.get("annotations") == labels, f"{label}: the manifest's annotations are the labels",
                      json.dumps(manifest.get("annotations")))
                config = json.loads(blob(manifest["config"]))
                check({k: config.get(k) for k in platform} == platform and config.get("os") == "linux",
                      f"{label}: the config's platform is the manifest's")
                layers = manifest["layers"]
                if not check(len(layers) == 1, f"{label}: one layer"):
                    continue
                content = gzip.decompress(blob(layers[0]))
                # The whole config, so that a field no one thought of (a
                # volume, a port, an environment, a command after the
                # entrypoint) is seen too: tini as PID 1 in front of the
                # program, as 65534, the labels and the time of the commit.
                expected = dict(platform, created=created, config={
                    "User": USER, "Entrypoint": ["/" + INIT, "--", "/" + PROGRAM], "WorkingDir": "/",
                    "Labels": labels}, rootfs={"type": "layers",
                                               "diff_ids": ["sha256:" + hashlib.sha256(content).hexdigest()]},
                    history=[{"created": created, "created_by": "scripts/make-image"}])
                wrong = differences(config, expected, "config")
                check(not wrong, f"{label}: the config is the whole of what it should be: tini is PID 1 in front of "
                      f"the program, as {USER}, not root, the labels of version {version} and no other field",
                      "; ".join(wrong))
                with tarfile.open(fileobj=io.BytesIO(content)) as tree:
                    members = {m.name.rstrip("/"): m for m in tree.getmembers()}
                    entries = {path: entry(m) for path, m in members.items()}
                    wanted = layer_entries(name)
                    wrong = [f"{path}: {shown(entries[path])}, not {shown(wanted[path])}"
                             for path in sorted(set(entries) & set(wanted)) if entries[path] != wanted[path]]
                    wrong += [f"holds no {path}" for path in sorted(set(wanted) - set(entries))]
                    wrong += [f"also holds {path} ({shown(entries[path])})"
                              for path in sorted(set(entries) - set(wanted))]
                    check(not wrong, f"{label}: holds the program, tini and their licences, and nothing else, "
                          "each as listed", "; ".join(wrong))
                    writable = [f"{path} ({shown(found)})" for path, found in sorted(entries.items())
                                if found[1] & 0o022 or found[2:] != (0, 0)]
                    check(not writable, f"{label}: nothing in it is writable by anyone but root (the program runs "
                          f"as {USER})", "writable by others: " + ", ".join(writable))
                    regular = {path for path, m in members.items() if m.isfile()}
                    data = {path: tree.extractfile(members[path]).read() for path in regular}
                cpus = {path: elf_cpu(data.get(path, b"")) for path in (PROGRAM, INIT)}
                cpu = cpus[PROGRAM]
                check(cpus[INIT] == cpu and EXPECTED.get(cpu) == platform,
                      f"{label}: the platform is the one its programs' ELF headers give",
                      f"the program is for {cpu} ({EXPECTED.get(cpu)}), tini for {cpus[INIT]}")
                check(b"MIT" in data.get("usr/share/doc/tini/copyright", b""), f"{label}: tini's licence (MIT)")
                found[cpu] = label
                program = os.path.join(scratch, cpu)
                with open(program, "wb") as out:
                    out.write(data.get(PROGRAM, b""))
                os.chmod(program, 0o755)
                runs.append((label, cpu, program))

            check(sorted(found) == sorted(EXPECTED), "an image for every CPU, each once",
                  f"images for {sorted(found)}, {len(index['manifests'])} manifests")
            deadline = time.monotonic() + 120
            for label, cpu, program in runs:
                failures, found = shipped_facts.loop_failures(program)
                check(not failures, f"{label}: the program counts in a register, its passes laid out",
                      "; ".join(failures) or found)
                command = [program] if cpu in NATIVE else [QEMU[cpu], program]
                if shutil.which(command[0]) is None:
                    check(False, f"{label}: runs", f"{command[0]} is not installed")
                    continue
                got, _ = first_bytes(command, len(FIRST_LINES), deadline)
                how = "natively" if cpu in NATIVE else f"under {command[0]}"
                check(got == FIRST_LINES, f"{label}: the program from the layer writes its first lines, {how}",
                      f"wrote {got!r}")
                baseline = shipped_facts.BASELINE_CPUS.get(cpu)
                if baseline:
                    got, _ = first_bytes(baseline + [program], len(FIRST_LINES), deadline)
                    check(got == FIRST_LINES, f"{label}: and on its architecture's oldest CPU ({' '.join(baseline)})",
                          f"wrote {got!r}")
        finally:
            shutil.rmtree(scratch)

    sys.exit(summary("image layout"))


if __name__ == "__main__":
    main()
