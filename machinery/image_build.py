"""Makes dist/cpu-heartbeat-VERSION-oci.tar from the static programs in dist/.

An OCI image layout: an index naming cpu-heartbeat:VERSION, and under it one
image for each Linux CPU whose static tarball is in dist/. Each image is one
layer holding the static program, tini as PID 1 in front of it (so that
SIGINT, SIGTERM and SIGHUP reach the program, whose dispositions stay the
defaults, and children are reaped) and the two licences. It runs as
65534:65534, with no ports and no volumes.

tini is Debian's own static build of it (/usr/bin/tini-static of the
package tini), taken for each CPU from the .deb that targets.tsv pins by pool
file name and SHA-256: Debian 12's where Debian 12 has the CPU, Debian 13's
for riscv64. It is fetched with apt's own downloader from a Debian mirror the
machine's apt already uses (the pool holds every release's files), so no
foreign architecture needs to be added to the machine and either release's
machine makes the same image. What is fetched is kept in build/image/ for the
next run.

Every byte comes from the commit: file times are SOURCE_DATE_EPOCH (as
scripts/package sets it), owners are root, entries are sorted, and gzip
carries no name and no time.

    scripts/make-image VERSION    # run by scripts/package, after the tarballs
"""
import gzip
import hashlib
import io
import json
import os
import re
import sys
import tarfile
import time
from pathlib import Path

from machinery import ROOT, targets
from machinery.handoffs import DIST
from machinery.run import Failure, fail, run

CACHE = ROOT / "build" / "image"
NAME = "cpu-heartbeat"

TINI_POOL = "pool/main/t/tini"

PROGRAM = "/usr/bin/heartbeat"
INIT = "/usr/bin/tini"
MEDIA_INDEX = "application/vnd.oci.image.index.v1+json"
MEDIA_MANIFEST = "application/vnd.oci.image.manifest.v1+json"
MEDIA_CONFIG = "application/vnd.oci.image.config.v1+json"
MEDIA_LAYER = "application/vnd.oci.image.layer.v1.tar+gzip"


def output(*command):
    """What a command prints, which must succeed."""
    return run(command, capture=True).stdout


def debian_mirror():
    """A mirror this machine's apt takes Debian's main packages from."""
    uri = None
    for line in output("apt-cache", "policy").splitlines():
        found = re.match(r"\s*\d+ (\S+://\S+) \S+/main ", line)
        if found:
            uri = found.group(1)
        elif uri and re.search(r"\bo=Debian,.*\bl=Debian,c=main\b", line):
            return uri.rstrip("/")
    fail("apt knows no Debian mirror for main: add one to its sources and run apt-get update")


def platforms():
    """Each image's target, OCI platform and init .deb with its SHA-256,
    from targets.tsv."""
    found = []
    for row in targets.rows():
        if row["oci"] == "-":
            continue
        if row["init"] == "-":
            fail(f"targets.tsv gives {row['target']} an image ({row['oci']}) but no init .deb")
        os_name, architecture, *variant = row["oci"].split("/")
        platform = {"architecture": architecture, "os": os_name}
        if variant:
            platform["variant"] = variant[0]
        found.append((row["target"], platform, row["init"], row["init-sha256"]))
    return found


def fetched(name, sha256):
    """A pool file of Debian's tini, from the cache or the mirror, its sum checked."""
    path = CACHE / "debian" / name
    if path.is_file() and hashlib.sha256(path.read_bytes()).hexdigest() == sha256:
        return path
    path.parent.mkdir(parents=True, exist_ok=True)
    output("/usr/lib/apt/apt-helper", "download-file", f"{debian_mirror()}/{TINI_POOL}/{name}", path,
        f"SHA256:{sha256}")
    return path


def tini_from_deb(deb):
    """tini-static and its copyright file, from the package's data."""
    unpacked = CACHE / "unpacked" / deb.stem
    if not (unpacked / "usr/bin/tini-static").is_file():
        output("rm", "-rf", unpacked)
        unpacked.mkdir(parents=True)
        output("dpkg-deb", "-x", deb, unpacked)
    return (unpacked / "usr/bin/tini-static").read_bytes(), (unpacked / "usr/share/doc/tini/copyright").read_bytes()


def static_program(target):
    """The static program and the licence, from the release tarball in dist/."""
    tarballs = sorted(DIST.glob(f"*-{target}.tar.gz"))
    if len(tarballs) != 1:
        return None
    with tarfile.open(tarballs[0]) as tarball:
        members = {member.name.split("/", 1)[-1]: member for member in tarball.getmembers()}
        program = members.get("bin/heartbeat")
        licence = next((m for path, m in members.items() if path.endswith("/LICENSE")), None)
        if program is None or licence is None:
            fail(f"{tarballs[0].name} holds no bin/heartbeat or LICENSE")
        return tarball.extractfile(program).read(), tarball.extractfile(licence).read()


def tar_bytes(entries, epoch):
    """A tar archive of (path, bytes or None for a folder, mode), sorted, owned
    by root, dated epoch."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.USTAR_FORMAT) as tar:
        for path, data, mode in sorted(entries):
            info = tarfile.TarInfo(path)
            info.mtime, info.mode, info.uid, info.gid, info.uname, info.gname = epoch, mode, 0, 0, "", ""
            if data is None:
                info.type = tarfile.DIRTYPE
                tar.addfile(info)
            else:
                info.size = len(data)
                tar.addfile(info, io.BytesIO(data))
    return out.getvalue()


def with_folders(files):
    """Each file's parent folders as entries of their own, before it."""
    folders = {str(Path(path).parent) + "/" for path, _, _ in files}
    for folder in list(folders):
        while folder not in ("./", "/"):
            folders.add(folder)
            folder = str(Path(folder).parent) + "/"
    return [(folder, None, 0o755) for folder in folders if folder not in ("./", "/")] + files


def canonical(value):
    """JSON as the digests are taken of it: one spelling of each value."""
    return json.dumps(value, sort_keys=True, separators=(",", ":")).encode()


def make(version):
    """The image of the version, of the static tarballs in dist/, dated
    SOURCE_DATE_EPOCH."""
    if not os.environ.get("SOURCE_DATE_EPOCH", "").isdigit():
        fail("usage: SOURCE_DATE_EPOCH=SECONDS scripts/make-image VERSION (scripts/package runs it so)")
    epoch = int(os.environ["SOURCE_DATE_EPOCH"])
    created = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(epoch))
    revision = output("git", "-C", ROOT, "rev-parse", "HEAD").strip()
    licence_id = "MIT"

    blobs = {}

    def blob(data, media_type, **extra):
        digest = "sha256:" + hashlib.sha256(data).hexdigest()
        blobs[digest] = data
        return dict(mediaType=media_type, digest=digest, size=len(data), **extra)

    labels = {
        "org.opencontainers.image.title": NAME,
        "org.opencontainers.image.version": version,
        "org.opencontainers.image.licenses": licence_id,
        "org.opencontainers.image.revision": revision,
        "org.opencontainers.image.created": created,
    }
    manifests, made = [], []
    for target_name, platform, deb, sha256 in platforms():
        program = static_program(target_name)
        if program is None:
            continue
        program_bytes, licence = program
        init, init_copyright = tini_from_deb(fetched(deb, sha256))
        layer = tar_bytes(with_folders([
            ("usr/bin/heartbeat", program_bytes, 0o755),
            ("usr/bin/tini", init, 0o755),
            (f"usr/share/doc/{NAME}/LICENSE", licence, 0o644),
            ("usr/share/doc/tini/copyright", init_copyright, 0o644),
        ]), epoch)
        compressed = gzip.compress(layer, compresslevel=9, mtime=0)
        config = dict(platform, created=created, config={
            "User": "65534:65534",
            "Entrypoint": [INIT, "--", PROGRAM],
            "WorkingDir": "/",
            "Labels": labels,
        }, rootfs={"type": "layers", "diff_ids": ["sha256:" + hashlib.sha256(layer).hexdigest()]},
            history=[{"created": created, "created_by": "scripts/make-image"}])
        manifest = {
            "schemaVersion": 2,
            "mediaType": MEDIA_MANIFEST,
            "config": blob(canonical(config), MEDIA_CONFIG),
            "layers": [blob(compressed, MEDIA_LAYER)],
            "annotations": labels,
        }
        manifests.append(blob(canonical(manifest), MEDIA_MANIFEST, platform=platform))
        made.append(f"{target_name} ({'/'.join(platform[k] for k in ('os', 'architecture', 'variant') if k in platform)})")
    if not manifests:
        fail("dist/ holds no static Linux tarball to make an image of")

    image_index = blob(canonical({"schemaVersion": 2, "mediaType": MEDIA_INDEX, "manifests": manifests,
                                  "annotations": labels}), MEDIA_INDEX, annotations={
        "org.opencontainers.image.ref.name": version,
        "io.containerd.image.name": f"docker.io/library/{NAME}:{version}",
    })
    layout = [
        ("oci-layout", canonical({"imageLayoutVersion": "1.0.0"}), 0o644),
        ("index.json", canonical({"schemaVersion": 2, "mediaType": MEDIA_INDEX, "manifests": [image_index]}), 0o644),
    ] + [(f"blobs/sha256/{digest[7:]}", data, 0o644) for digest, data in blobs.items()]
    target = DIST / f"{NAME}-{version}-oci.tar"
    target.write_bytes(tar_bytes(with_folders(layout), epoch))
    print(f"=== {target.relative_to(ROOT)}: {NAME}:{version} for {', '.join(made)}")


if __name__ == "__main__":
    try:
        if len(sys.argv) != 2:
            fail("usage: SOURCE_DATE_EPOCH=SECONDS scripts/make-image VERSION (scripts/package runs it so)")
        make(sys.argv[1])
    except Failure as failure:
        sys.exit(f"=== make-image FAILED: {failure}")
