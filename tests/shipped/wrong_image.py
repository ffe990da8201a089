#!/usr/bin/python3
"""The image layout check, itself checked: the image's first CPU is copied,
alone, with one thing made wrong, its digests made whole again up to
index.json as a faulty image script would leave them, and
check_image_layout.py must fail on it, naming that thing. A check that
passes a wrong image fails this one.

    tests/shipped/wrong_image.py IMAGE.tar NAME VERSION REVISION CREATED

The wrong program is the image's own with its progress line changed, byte
for byte the same length, so that it runs exactly as the program does but
for what it writes.
"""
import gzip
import hashlib
import io
import json
import os
import re
import sys
import tarfile
import tempfile

import shipped_facts
from checks import refused, summary

here = os.path.dirname(os.path.abspath(__file__))
PROGRAM = "usr/bin/heartbeat"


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


def main():
    image, name, version, revision, created = sys.argv[1:6]

    def wrong_line(files):
        member, data = files[PROGRAM]
        if b"Another million" not in data:
            sys.exit(f"{image}: its first program holds no 'Another million' to change")
        files[PROGRAM] = (member, data.replace(b"Another million", b"Another billion"))

    def a_pass_a_turn(files):
        member, data = files[PROGRAM]
        files[PROGRAM] = (member, shipped_facts.with_a_pass_a_turn(data))

    def extra_file(files):
        member = tarfile.TarInfo("bin/sh")
        member.mode = 0o755
        files["bin/sh"] = (member, b"#!/bin/sh\n")

    def world_writable_tmp(files):
        member = tarfile.TarInfo("tmp")
        member.type, member.mode = tarfile.DIRTYPE, 0o1777
        files["tmp"] = (member, None)

    def extra_licence(files):
        folder = f"usr/share/doc/{name}"
        member = tarfile.TarInfo(f"{folder}/README")
        member.mode = 0o644
        files[member.name] = (member, b"heartbeat\n")

    def program_owned_by_its_user(files):
        member, data = files[PROGRAM]
        member.uid = member.gid = 65534
        files[PROGRAM] = (member, data)

    # A stale image of the last release, under this one's name.
    other = re.sub(r"\d+$", lambda m: str(int(m.group()) + 1), version)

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

    cases = [
        ("a program that writes a wrong line", dict(change_files=wrong_line), "writes its first lines"),
        ("a program with a branch back after every pass", dict(change_files=a_pass_a_turn),
         r"counts in a register, its passes laid out: .*make (?:\d+, )*1(?:, \d+)* a turn"),
        ("a shell in the image", dict(change_files=extra_file), "and nothing else"),
        ("a world-writable /tmp", dict(change_files=world_writable_tmp),
         r"also holds tmp \(folder 1777 0:0\)"),
        ("a world-writable /tmp, seen as writable", dict(change_files=world_writable_tmp),
         r"writable by others: tmp"),
        ("a file beside the licence", dict(change_files=extra_licence), f"also holds usr/share/doc/{name}/README"),
        ("the program owned by the user it runs as", dict(change_files=program_owned_by_its_user),
         r"writable by others: usr/bin/heartbeat \(file 0755 65534:65534\)"),
        ("an image that runs as root", dict(change_config=as_root), r'config\.config\.User is "0:0"'),
        ("no init in front of the program", dict(change_config=no_init), r"config\.config\.Entrypoint is"),
        ("a volume in the config", dict(change_config=a_volume), r"config\.config\.Volumes is .*expected none"),
        ("the label of another version", dict(change_config=other_version_label),
         r"config\.config\.Labels\.org\.opencontainers\.image\.version is"),
        ("the tag of another version", dict(change_reference=other_tag), f"index.json names {re.escape(version)}"),
        ("the manifest names another CPU", dict(change_platform=other_platform), "the config's platform"),
    ]
    with tempfile.TemporaryDirectory(prefix="heartbeat-wrong-image-") as scratch:
        wrong = os.path.join(scratch, os.path.basename(image))
        for what, change, expected in cases:
            wrong_image(image, wrong, **change)
            refused(what, [sys.executable, os.path.join(here, "check_image_layout.py"), wrong, name, version,
                           revision, created], expected)
    return summary("wrong images, each refused")


if __name__ == "__main__":
    sys.exit(main())
