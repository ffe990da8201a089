#!/usr/bin/python3
"""The image as a host of each CPU pulls it. For every row of targets.tsv
that has an image, skopeo picks from the index what a Linux host of that CPU
asks for (its Go architecture and, on Arm, the variant its /proc/cpuinfo
gives, which is what containers/image, Podman's and skopeo's library, asks
for), and the program in what it picked must be that row's, by its ELF
machine and ABI. Neither the index's platforms nor targets.tsv's are read
for it: an armel image tagged arm/v6 in both leaves a host of the older Arm
architecture, which asks for arm/v5, nothing to pull.

    tests/shipped/image_platforms.py IMAGE.tar TAG
    tests/shipped/image_platforms.py --layout FOLDER TAG  # an unpacked layout
    tests/shipped/image_platforms.py --wrong IMAGE.tar TAG

With --wrong, the check itself is checked: the image's index made wrong,
one way at a time (the table WRONG), must be refused, saying for which CPU.
"""
import hashlib
import json
import os
import subprocess
import sys
import tarfile
import tempfile

from machinery import targets
from checks import check, refused, summary
from shipped_facts import elf_cpu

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


def check_layout(layout, tag):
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


# The index made wrong: its images' platforms, as {Debian architecture:
# platform}, rewritten in the index that lists them.
WRONG = [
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


def main():
    wrong = sys.argv[1:2] == ["--wrong"]
    args = sys.argv[2:] if wrong else sys.argv[1:]
    if len(args) != 2:
        sys.exit(__doc__.split("\n\n")[1])
    image, tag = args
    with tempfile.TemporaryDirectory(prefix="heartbeat-platforms-") as scratch:
        layout = os.path.join(scratch, "layout")
        with tarfile.open(image) as tree:
            tree.extractall(layout)
        if not wrong:
            check_layout(layout, tag)
            sys.exit(summary("the image, as each CPU's host pulls it"))
        for what, platforms, expected in WRONG:
            copy = os.path.join(scratch, "wrong")
            subprocess.run(["cp", "-a", layout, copy], check=True)
            rewrite_index(copy, platforms)
            refused(f"refused, {what}", [sys.executable, __file__, "--layout", copy, tag], expected)
            subprocess.run(["rm", "-rf", copy], check=True)
    sys.exit(summary("the platform check, given wrong indexes"))


if __name__ == "__main__":
    if sys.argv[1:2] == ["--layout"] and len(sys.argv) == 4:
        check_layout(sys.argv[2], sys.argv[3])
        sys.exit(summary("the image, as each CPU's host pulls it"))
    main()
