"""Every CPU's image, read from the layout itself, without an engine: the
index names the image by its version; each manifest's platform is the one
its programs' ELF headers give; each image's layer is exactly its list of
entries (the static program, tini, their licences and their folders, each
with its mode, all root's, none writable by the program's user), its config
is the whole of what it should be (tini in front of the program as a user
that is not root, no ports, no volumes, the labels of the version); and each
program, unpacked from its layer, counts in a register with its passes laid
out (its machine code) and writes its first lines (natively where this
machine runs it, under qemu-user elsewhere). Then what a host of each CPU
pulls from the index: for every row of targets.tsv that has an image,
skopeo picks what a Linux host of that CPU asks for (its Go architecture
and, on Arm, the variant its /proc/cpuinfo gives, which is what
containers/image, Podman's and skopeo's library, asks for), and the program
in what it picked must be that row's, by its ELF machine and ABI; neither
the index's platforms nor targets.tsv's are read for it: an armel image
tagged arm/v6 in both leaves a host of the older Arm architecture, which
asks for arm/v5, nothing to pull.

Each check is fed wrong layouts: the image's first CPU copied, alone, with
one thing made wrong, its digests made whole again up to index.json as a
faulty image script would leave them (the wrong program is the image's own
with its progress line changed, byte for byte the same length, so that it
runs exactly as the program does but for what it writes); and the index
made wrong one way at a time. Each must be refused, with its message.
"""
import gzip
import hashlib
import io
import json
import os
import re
import shutil
import subprocess
import tarfile
import tempfile
from datetime import datetime, timezone

import pytest

from containers import FIRST_LINES, NAME, VERSION
from machinery import ROOT
from machinery import targets
from machinery.run import run
from machinery.version import source_date_epoch
from machinery.binaries import BASELINE_CPUS, elf_cpu
from machinery.loop_code import loop_failures, with_a_pass_a_turn
from machinery.program import first_bytes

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



class Refused(Exception):
    """A layout too broken to read further: its failure says where."""


def layout_failures(image, name, version, revision, created):
    """Every check of the layout, made whatever failed before it: the
    failures, each "WHAT: WHY"."""
    failures = []

    def check(ok, what, why=""):
        if not ok:
            failures.append(f"{what}: {why}" if why else what)
        return ok
    try:
        _layout(image, name, version, revision, created, check)
    except Refused as refused:
        failures.append(str(refused))
    return failures


def _layout(image, name, version, revision, created, check):
    """The checks, each through check(ok, what, why)."""
    with tarfile.open(image) as layout:
        files = {member.name.rstrip("/"): member for member in layout.getmembers()}

        def read(path):
            return layout.extractfile(files[path]).read() if path in files else None

        def blob(descriptor):
            data = read("blobs/" + descriptor["digest"].replace(":", "/"))
            ok = data is not None and "sha256:" + hashlib.sha256(data).hexdigest() == descriptor["digest"] \
                and len(data) == descriptor["size"]
            if not ok:
                raise Refused(f"blob {descriptor['digest']} is there, its sum and size as named")
            return data

        labels = {"title": name, "version": version, "licenses": "MIT", "revision": revision, "created": created}
        labels = {f"org.opencontainers.image.{key}": value for key, value in labels.items()}
        check(json.loads(read("oci-layout") or "{}").get("imageLayoutVersion") == "1.0.0", "an OCI image layout")
        top = json.loads(read("index.json") or "{}").get("manifests", [])
        named = [d for d in top if d.get("annotations", {}).get("org.opencontainers.image.ref.name") == version]
        if not check(len(named) == 1 and named[0]["mediaType"] == "application/vnd.oci.image.index.v1+json",
                     f"index.json names {version}: one image index", json.dumps(top)):
            return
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
            for label, cpu, program in runs:
                failures, found = loop_failures(program)
                check(not failures, f"{label}: the program counts in a register, its passes laid out",
                      "; ".join(failures) or found)
                command = [program] if cpu in NATIVE else [QEMU[cpu], program]
                if shutil.which(command[0]) is None:
                    check(False, f"{label}: runs", f"{command[0]} is not installed")
                    continue
                got, _ = first_bytes(command, len(FIRST_LINES), 120)
                how = "natively" if cpu in NATIVE else f"under {command[0]}"
                check(got == FIRST_LINES, f"{label}: the program from the layer writes its first lines, {how}",
                      f"wrote {got!r}")
                baseline = BASELINE_CPUS.get(cpu)
                if baseline:
                    got, _ = first_bytes(baseline + [program], len(FIRST_LINES), 120)
                    check(got == FIRST_LINES, f"{label}: and on its architecture's oldest CPU ({' '.join(baseline)})",
                          f"wrote {got!r}")
        finally:
            shutil.rmtree(scratch)





def blob_path(digest):
    return "blobs/" + digest.replace(":", "/")


def descriptor(media_type, data, **extra):
    return dict(mediaType=media_type, digest="sha256:" + hashlib.sha256(data).hexdigest(), size=len(data), **extra)


def rewrite_layer(content, change):
    """The layer's tar with change(files) applied to {path: (member, data)}."""
    with tarfile.open(fileobj=io.BytesIO(content)) as old:
        files = {m.name: (m, old.extractfile(m).read() if m.isfile() else None) for m in old.getmembers()}
    change(files)
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.PAX_FORMAT) as new:
        for member, data in files.values():
            if data is not None:
                member.size = len(data)
            new.addfile(member, io.BytesIO(data) if data is not None else None)
    return out.getvalue()


def wrong_image(image, target, change_config=None, change_files=None, change_platform=None, change_reference=None):
    """A copy of the layout with the first image of its index changed."""
    with tarfile.open(image) as layout:
        blobs = {m.name: layout.extractfile(m).read() for m in layout.getmembers() if m.isfile()}
    top = json.loads(blobs["index.json"])
    named = top["manifests"][0]
    index = json.loads(blobs[blob_path(named["digest"])])
    first = index["manifests"][0]
    manifest = json.loads(blobs[blob_path(first["digest"])])
    config = json.loads(blobs[blob_path(manifest["config"]["digest"])])
    if change_files:
        layer = manifest["layers"][0]
        content = rewrite_layer(gzip.decompress(blobs[blob_path(layer["digest"])]), change_files)
        packed = gzip.compress(content, mtime=0)
        new_layer = descriptor(layer["mediaType"], packed)
        blobs[blob_path(new_layer["digest"])] = packed
        manifest["layers"][0] = new_layer
        config["rootfs"]["diff_ids"] = ["sha256:" + hashlib.sha256(content).hexdigest()]
    if change_config:
        change_config(config)
    data = json.dumps(config).encode()
    manifest["config"] = descriptor(manifest["config"]["mediaType"], data)
    blobs[blob_path(manifest["config"]["digest"])] = data
    data = json.dumps(manifest).encode()
    platform = dict(first["platform"])
    if change_platform:
        change_platform(platform)
    # The other CPUs' images are left out: each case needs the one it
    # changed, and the check then runs one program, not one for every CPU.
    index["manifests"] = [descriptor(first["mediaType"], data, platform=platform)]
    blobs[blob_path(index["manifests"][0]["digest"])] = data
    data = json.dumps(index).encode()
    annotations = dict(named.get("annotations", {}))
    if change_reference:
        change_reference(annotations)
    top["manifests"][0] = descriptor(named["mediaType"], data, annotations=annotations)
    blobs[blob_path(top["manifests"][0]["digest"])] = data
    blobs["index.json"] = json.dumps(top).encode()
    with tarfile.open(target, "w") as layout:
        for name, data in sorted(blobs.items()):
            info = tarfile.TarInfo(name)
            info.size = len(data)
            layout.addfile(info, io.BytesIO(data))




def wrong_line(files):
    member, data = files[PROGRAM]
    if b"Another million" not in data:
        raise ValueError("the first program holds no 'Another million' to change")
    files[PROGRAM] = (member, data.replace(b"Another million", b"Another billion"))

def a_pass_a_turn(files):
    member, data = files[PROGRAM]
    files[PROGRAM] = (member, with_a_pass_a_turn(data))

def extra_file(files):
    member = tarfile.TarInfo("bin/sh")
    member.mode = 0o755
    files["bin/sh"] = (member, b"#!/bin/sh\n")

def world_writable_tmp(files):
    member = tarfile.TarInfo("tmp")
    member.type, member.mode = tarfile.DIRTYPE, 0o1777
    files["tmp"] = (member, None)

def extra_licence(files):
    folder = f"usr/share/doc/{NAME}"
    member = tarfile.TarInfo(f"{folder}/README")
    member.mode = 0o644
    files[member.name] = (member, b"heartbeat\n")

def program_owned_by_its_user(files):
    member, data = files[PROGRAM]
    member.uid = member.gid = 65534
    files[PROGRAM] = (member, data)

# A stale image of the last release, under this one's name.
other = re.sub(r"\d+$", lambda m: str(int(m.group()) + 1), VERSION)

def other_version_label(config):
    config["config"]["Labels"]["org.opencontainers.image.version"] = other

def other_tag(annotations):
    annotations["org.opencontainers.image.ref.name"] = other

def a_volume(config):
    config["config"]["Volumes"] = {"/data": {}}

def as_root(config):
    config["config"]["User"] = "0:0"

def no_init(config):
    config["config"]["Entrypoint"] = ["/" + PROGRAM]

def other_platform(platform):
    platform["architecture"] = "s390x" if platform.get("architecture") != "s390x" else "amd64"
    platform.pop("variant", None)

WRONG_IMAGES = [
    ("a program that writes a wrong line", dict(change_files=wrong_line), "writes its first lines"),
    ("a program with a branch back after every pass", dict(change_files=a_pass_a_turn),
     r"counts in a register, its passes laid out: .*make (?:\d+, )*1(?:, \d+)* a turn"),
    ("a shell in the image", dict(change_files=extra_file), "and nothing else"),
    ("a world-writable /tmp", dict(change_files=world_writable_tmp),
     r"also holds tmp \(folder 1777 0:0\)"),
    ("a world-writable /tmp, seen as writable", dict(change_files=world_writable_tmp),
     r"writable by others: tmp"),
    ("a file beside the licence", dict(change_files=extra_licence), f"also holds usr/share/doc/{NAME}/README"),
    ("the program owned by the user it runs as", dict(change_files=program_owned_by_its_user),
     r"writable by others: (?:.*, )?usr/bin/heartbeat \(file 0755 65534:65534\)"),
    ("an image that runs as root", dict(change_config=as_root), r'config\.config\.User is "0:0"'),
    ("no init in front of the program", dict(change_config=no_init), r"config\.config\.Entrypoint is"),
    ("a volume in the config", dict(change_config=a_volume), r"config\.config\.Volumes is .*expected none"),
    ("the label of another version", dict(change_config=other_version_label),
     r"config\.config\.Labels\.org\.opencontainers\.image\.version is"),
    ("the tag of another version", dict(change_reference=other_tag), f"index.json names {re.escape(VERSION)}"),
    ("the manifest names another CPU", dict(change_platform=other_platform), "the config's platform"),
]


# What a Linux host of each Debian architecture asks an index for: the Go
# port its engine is built as, and on Arm the variant of its CPU (Debian's
# armel baseline is ARMv5TE, armhf's ARMv7). The hosts' own facts, not the
# image's.
HOST_ASKS = {"amd64": ("amd64", ""), "i386": ("386", ""), "arm64": ("arm64", "v8"), "armhf": ("arm", "v7"),
             "armel": ("arm", "v5"), "ppc64el": ("ppc64le", ""), "s390x": ("s390x", ""), "mipsel": ("mipsle", ""),
             "mips64el": ("mips64le", ""), "riscv64": ("riscv64", "")}
PROGRAM = "usr/bin/heartbeat"
DEADLINE = 120


def picked_program(layout, tag, arch, variant, scratch):
    """The CPU of the program in the image skopeo copies for a host asking
    for linux/ARCH[/VARIANT], or None and what skopeo said."""
    into = tempfile.mkdtemp(dir=scratch)
    command = ["skopeo", "--override-os", "linux", "--override-arch", arch,
               *(["--override-variant", variant] if variant else []), "copy", "-q", f"oci:{layout}:{tag}", f"dir:{into}"]
    try:
        run = subprocess.run(command, capture_output=True, text=True, timeout=DEADLINE)
    except subprocess.TimeoutExpired:
        return None, f"skopeo copy was not done within {DEADLINE} s"
    if run.returncode != 0:
        return None, (run.stderr.strip().splitlines() or [f"status {run.returncode}"])[-1]
    with open(os.path.join(into, "manifest.json"), encoding="utf-8") as file:
        layers = json.load(file)["layers"]
    with tarfile.open(os.path.join(into, layers[0]["digest"].split(":")[1])) as tree:
        member = next((m for m in tree.getmembers() if m.name.lstrip("./") == PROGRAM), None)
        return deb_of(elf_cpu(tree.extractfile(member).read() if member else b"")), ""


def deb_of(target):
    """The Debian architecture of the target elf_cpu names, as the rows and
    HOST_ASKS know a CPU here; what it names, where no row has it."""
    return next((row["deb"] for row in targets.rows() if row["target"] == target), target)


def platform_failures(layout, tag):
    """What a host of each CPU is given from the layout, against what it
    must be: the failures, each "WHAT: WHY"."""
    failures = []

    def check(ok, what, why=""):
        if not ok:
            failures.append(f"{what}: {why}")
    with tempfile.TemporaryDirectory(prefix="heartbeat-platforms-") as scratch:
        for row in targets.rows():
            if row["oci"] == "-":
                continue
            arch, variant = HOST_ASKS.get(row["deb"], (None, ""))
            if arch is None:
                check(False, f"{row['target']}: the platform a host of {row['deb']} asks for", "not known here (HOST_ASKS)")
                continue
            asks = "linux/" + arch + (f"/{variant}" if variant else "")
            cpu, said = picked_program(layout, tag, arch, variant, scratch)
            check(cpu == row["deb"], f"{row['target']}: a host of {row['deb']} asks for {asks}, and is given its "
                  f"program ({row['deb']}, by its ELF header)",
                  f"it is given the program for {cpu}" if cpu else f"the index gives it none: {said}")
    return failures


# The index made wrong: its images' platforms, as {Debian architecture:
# platform}, rewritten in the index that lists them.
WRONG_INDEXES = [
    ("the armel image tagged arm/v6", {"armel": {"architecture": "arm", "os": "linux", "variant": "v6"}},
     r"linux-armel: a host of armel asks for linux/arm/v5.*the index gives it none"),
    ("the Arm images' platforms swapped", {"armel": {"architecture": "arm", "os": "linux", "variant": "v7"},
                                            "armhf": {"architecture": "arm", "os": "linux", "variant": "v5"}},
     r"linux-arm(el|hf): .*given the program for arm(hf|el)"),
]


def blob(layout, digest):
    return os.path.join(layout, "blobs", *digest.split(":"))


def rewrite_index(layout, platforms):
    """The image's index (the one index.json names) with the platforms given,
    each image known by its program's CPU, written as a new blob and named
    by index.json, as a faulty image script would leave it."""
    with open(os.path.join(layout, "index.json"), encoding="utf-8") as file:
        top = json.load(file)
    with open(blob(layout, top["manifests"][0]["digest"]), encoding="utf-8") as file:
        index = json.load(file)
    for entry in index["manifests"]:
        with open(blob(layout, entry["digest"]), encoding="utf-8") as file:
            manifest = json.load(file)
        with tarfile.open(blob(layout, manifest["layers"][0]["digest"])) as tree:
            member = next(m for m in tree.getmembers() if m.name.lstrip("./") == PROGRAM)
            cpu = deb_of(elf_cpu(tree.extractfile(member).read()))
        entry["platform"] = platforms.get(cpu, entry["platform"])
    data = json.dumps(index).encode()
    digest = "sha256:" + hashlib.sha256(data).hexdigest()
    with open(blob(layout, digest), "wb") as file:
        file.write(data)
    top["manifests"][0].update(digest=digest, size=len(data))
    with open(os.path.join(layout, "index.json"), "w", encoding="utf-8") as file:
        json.dump(top, file)


@pytest.fixture(scope="module")
def labels():
    """What the image is labelled with: the commit and its time."""
    revision = run(["git", "rev-parse", "HEAD"], capture=True, cwd=ROOT, within=60).stdout.strip()
    created = datetime.fromtimestamp(source_date_epoch(), timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    return NAME, VERSION, revision, created


def test_layout(image, labels):
    failures = layout_failures(image, *labels)
    assert not failures, "every CPU's image, from the layout:\n" + "\n".join(failures)


@pytest.fixture(scope="module")
def wrong_folder(tmp_path_factory):
    return tmp_path_factory.mktemp("wrong-image")


@pytest.mark.parametrize("what, change, expected", WRONG_IMAGES, ids=[row[0] for row in WRONG_IMAGES])
def test_wrong_image(image, labels, wrong_folder, what, change, expected):
    wrong = wrong_folder / image.name
    wrong_image(image, wrong, **change)
    failures = layout_failures(wrong, *labels)
    said = [failure for failure in failures if re.search(expected, failure)]
    assert said, f"refused, {what}: no failure says {expected!r}: {failures or 'it passed'}"
    print(f"refused, {what}: {said[0]}")


@pytest.fixture(scope="module")
def layout(image, tmp_path_factory):
    """The layout, unpacked."""
    folder = tmp_path_factory.mktemp("platforms") / "layout"
    with tarfile.open(image) as tree:
        tree.extractall(folder)
    return folder


def test_hosts_pull(layout):
    failures = platform_failures(layout, VERSION)
    assert not failures, "every CPU's image, as each CPU's host pulls it:\n" + "\n".join(failures)


@pytest.mark.parametrize("what, platforms, expected", WRONG_INDEXES, ids=[row[0] for row in WRONG_INDEXES])
def test_wrong_index(layout, tmp_path, what, platforms, expected):
    copy = tmp_path / "wrong"
    run(["cp", "-a", layout, copy])
    rewrite_index(copy, platforms)
    failures = platform_failures(copy, VERSION)
    said = [failure for failure in failures if re.search(expected, failure)]
    assert said, f"refused, {what}: no failure says {expected!r}: {failures or 'it passed'}"
    print(f"refused, {what}: {said[0]}")
