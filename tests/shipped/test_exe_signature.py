"""The Authenticode signature the packaging gives the zip's heartbeat.exe
(cmake/package_staging.cmake), with certificate authorities made here and
thrown away after: the build's zip is made by its cpack, as archive_made and
scripts/package make it, once without a certificate and once for each
certificate below, and each exe is judged by osslsigncode's own
`osslsigncode verify -CAfile` against the first authority. It must accept
the exe signed by that authority's code-signing certificate, and the one
timestamped by a server of the test's own on 127.0.0.1 (no network); and
refuse, each with its own message, the exe altered after signing (one byte
of its code), one signed by another authority, one signed by a certificate
of the authority that is not for code signing, and the unsigned one. Each
signed zip is the unsigned one but for heartbeat.exe, whose signature
removed gives back the unsigned exe (but the zeros that aligned the
signature, and the PE checksum over them), and the signed exe still shows
Windows what it showed and writes its first lines under wine. Signed twice
without a timestamp, the zip is the same bytes. The packaging must refuse a
certificate without its key, a key that is not the certificate's, and a
timestamp server that does not answer, and then make no zip. And
scripts/package's check (python3 -m machinery.signature --shipped) must
pass each zip with the certificate it was signed with, or with none for the
unsigned one, and refuse it with another.
"""
import glob
import http.server
import itertools
import os
import re
import socket
import sys
import tempfile
import threading
import time
import zipfile

import pytest

from machinery import binaries, program
from machinery.run import run

VARIABLES = ("HEARTBEAT_CODESIGN_CERT", "HEARTBEAT_CODESIGN_KEY", "HEARTBEAT_TIMESTAMP_URL")
# Every command here ends by itself; a deadline stands for one that hangs.
DEADLINE = 120
SERIALS = itertools.count(1)


def openssl(*arguments):
    run(["openssl", *arguments], capture=True, within=DEADLINE)


def authority(folder, name):
    """A certificate authority of its own: its certificate, its key, and
    the folder and name of what it issues."""
    made = {"folder": folder, "name": name, "certificate": os.path.join(folder, f"{name}-ca.pem"),
            "key": os.path.join(folder, f"{name}-ca.key")}
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", made["key"], "-out", made["certificate"],
            "-days", "2", "-subj", f"/CN={name} authority", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    return made


def issue(by, name, usage):
    """A certificate of the authority for the extended key usage given: its
    chain (it, then the authority's) and its key."""
    def path(file):
        return os.path.join(by["folder"], f"{by['name']}-{name}{file}")

    key, request, extensions, certificate, chain = (path(end) for end in (".key", ".csr", ".ext", ".pem",
                                                                          "-chain.pem"))
    with open(extensions, "w") as file:
        file.write(f"basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage={usage}\n")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", request, "-subj",
            f"/CN={by['name']} {name}")
    openssl("x509", "-req", "-in", request, "-CA", by["certificate"], "-CAkey", by["key"], "-set_serial",
            str(next(SERIALS)), "-days", "2", "-out", certificate, "-extfile", extensions)
    with open(chain, "w") as out:
        for part in (certificate, by["certificate"]):
            with open(part) as file:
                out.write(file.read())
    return chain, key


def timestamp_server(folder, by):
    """An RFC 3161 time-stamp authority on 127.0.0.1, answering each request
    with `openssl ts -reply`, signed by a certificate for time stamping: the
    server, and the requests it was sent (a list that grows)."""
    chain, key = issue(by, "timestamps", "critical,timeStamping")
    config, serial = os.path.join(folder, "tsa.cnf"), os.path.join(folder, "tsa.serial")
    with open(serial, "w") as file:
        file.write("01\n")
    with open(config, "w") as file:
        file.write(f"[tsa]\ndefault_tsa = here\n[here]\nserial = {serial}\nsigner_digest = sha256\n"
                   "default_policy = 1.2.3.4.1\ndigests = sha256, sha384, sha512\naccuracy = secs:1\n"
                   "ess_cert_id_alg = sha256\n")
    reply = ["openssl", "ts", "-reply", "-config", config, "-signer", chain, "-inkey", key, "-chain",
             by["certificate"]]
    requests = []

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            requests.append(self.path)
            query = self.rfile.read(int(self.headers.get("Content-Length", 0)))
            with tempfile.TemporaryDirectory(dir=folder) as scratch:
                with open(os.path.join(scratch, "query"), "wb") as file:
                    file.write(query)
                made = run(reply + ["-queryfile", os.path.join(scratch, "query"), "-out",
                                    os.path.join(scratch, "reply")], check=False, capture=True, within=DEADLINE)
                body = b""
                if made.returncode == 0:
                    with open(os.path.join(scratch, "reply"), "rb") as file:
                        body = file.read()
            self.send_response(200 if body else 500)
            self.send_header("Content-Type", "application/timestamp-reply")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *arguments):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, requests


def package(cpack, build, folder, **given):
    """The build's zip made by its cpack with the signing variables given
    (and no other of the caller's): the zip, or None; and what cpack said."""
    made = run([cpack, "--config", os.path.join(build, "CPackConfig.cmake"), "-B", folder], cwd=build,
               env={**{name: None for name in VARIABLES}, **given}, check=False, capture=True, within=DEADLINE)
    zips = glob.glob(os.path.join(folder, "*.zip"))
    return (zips[0] if made.returncode == 0 and len(zips) == 1 else None), made.stdout + made.stderr


def entries(path):
    """A zip's entries: name, then everything else it records of each."""
    with zipfile.ZipFile(path) as archive:
        return {info.filename: ((info.date_time, info.external_attr, info.compress_type), archive.read(info))
                for info in archive.infolist()}


def top(path):
    return os.path.basename(path)[:-len(".zip")]


def exe_of(path, folder):
    """The zip's heartbeat.exe, in a file named for the zip's folder (each
    zip is in a folder of its own, named for what it holds)."""
    target = os.path.join(folder, os.path.basename(os.path.dirname(path)) + ".exe")
    with open(target, "wb") as file:
        file.write(entries(path)[f"{top(path)}/heartbeat.exe"][1])
    return target


def unsigned_again(removed, unsigned):
    """Whether an exe whose signature was removed is the unsigned one: its
    bytes but the zeros that aligned the signature to 8 bytes, which stay
    (the 32-bit exe's length is not a multiple of 8), and the PE checksum,
    which covers them and is made again."""
    import pefile
    padded = unsigned + bytes(-len(unsigned) % 8)
    header = pefile.PE(data=removed)
    at = header.OPTIONAL_HEADER.get_field_absolute_offset("CheckSum")
    return (len(removed) == len(padded) and removed[:at] + removed[at + 4:] == padded[:at] + padded[at + 4:]
            and header.verify_checksum())


def altered(exe, folder):
    """The exe with one bit of one byte of its code flipped."""
    import pefile
    with open(exe, "rb") as file:
        data = bytearray(file.read())
    code = next(section for section in pefile.PE(data=bytes(data)).sections if section.Name.startswith(b".text"))
    data[code.PointerToRawData + code.SizeOfRawData // 2] ^= 1
    target = os.path.join(folder, "altered.exe")
    with open(target, "wb") as file:
        file.write(data)
    return target


# --- What the tests share: the authorities, the server, the zips -------------


@pytest.fixture(scope="module")
def scratch(tmp_path_factory):
    return str(tmp_path_factory.mktemp("signature"))


@pytest.fixture(scope="module")
def ours(scratch):
    return authority(scratch, "ours")


@pytest.fixture(scope="module")
def signer(ours):
    return issue(ours, "signer", "codeSigning")


@pytest.fixture(scope="module")
def theirs(scratch):
    """Another authority's code-signing certificate."""
    return issue(authority(scratch, "another"), "signer", "codeSigning")


@pytest.fixture(scope="module")
def server(scratch, ours):
    server, requests = timestamp_server(scratch, ours)
    yield f"http://127.0.0.1:{server.server_address[1]}/", requests
    server.shutdown()
    server.server_close()


@pytest.fixture(scope="module")
def made(cpack, build, scratch, ours, signer, theirs, server):
    """Each zip the packaging makes, by what it was given: the zip (or None)
    and what cpack said."""
    certificate = {"HEARTBEAT_CODESIGN_CERT": signer[0], "HEARTBEAT_CODESIGN_KEY": signer[1]}
    web = issue(ours, "web-server", "serverAuth")

    def zip_made(name, **given):
        return package(cpack, build, os.path.join(scratch, name), **given)

    zips = {"unsigned": zip_made("unsigned"), "signed": zip_made("signed", **certificate)}
    # A signing time is in whole seconds: the second signing comes in
    # another one.
    time.sleep(1.1)
    zips.update({
        "signed again": zip_made("signed-again", **certificate),
        "timestamped": zip_made("timestamped", **certificate, HEARTBEAT_TIMESTAMP_URL=server[0]),
        "with another authority's certificate": zip_made("other", HEARTBEAT_CODESIGN_CERT=theirs[0],
                                                         HEARTBEAT_CODESIGN_KEY=theirs[1]),
        "with a web server's certificate": zip_made("web", HEARTBEAT_CODESIGN_CERT=web[0],
                                                    HEARTBEAT_CODESIGN_KEY=web[1])})
    return zips


MADE = ["unsigned", "signed", "signed again", "timestamped", "with another authority's certificate",
        "with a web server's certificate"]


@pytest.fixture(scope="module")
def zips(made):
    missing = [name for name in MADE if not made[name][0]]
    assert not missing, f"no zip made {', '.join(missing)}"
    return {name: path for name, (path, _) in made.items()}


@pytest.mark.parametrize("name", MADE)
def test_zip_made(made, name):
    path, said = made[name]
    assert path, said


def test_without_a_certificate_cpack_says_so_in_one_line(made):
    lines = [line for line in made["unsigned"][1].splitlines() if "heartbeat.exe" in line and "sign" in line]
    assert len(lines) == 1 and "not signed" in lines[0], lines


def test_the_timestamp_server_was_asked_once(zips, server):
    """By the timestamped packaging, and no other."""
    assert len(server[1]) == 1


@pytest.mark.parametrize("name", MADE[1:])
def test_signed_zip_is_the_unsigned_one_but_for_the_signature(zips, name, tmp_path):
    signed, unsigned = zips[name], zips["unsigned"]
    found, wanted = entries(signed), entries(unsigned)
    exe = f"{top(unsigned)}/heartbeat.exe"
    assert {entry: found.get(entry) for entry in wanted if entry != exe} == \
        {entry: value for entry, value in wanted.items() if entry != exe}
    assert set(found) == set(wanted)
    assert found[exe][0] == wanted[exe][0], "its date, mode or compression are not the unsigned zip's"
    stripped = tmp_path / "removed.exe"
    run(["osslsigncode", "remove-signature", "-in", exe_of(signed, tmp_path), "-out", stripped], capture=True,
        within=DEADLINE)
    assert unsigned_again(stripped.read_bytes(), wanted[exe][1]), \
        f"{exe}, its signature removed, is not the unsigned exe"


def test_signed_twice_without_a_timestamp_is_the_same_bytes(zips):
    """Two signings a second apart."""
    with open(zips["signed"], "rb") as first, open(zips["signed again"], "rb") as second:
        assert first.read() == second.read()


# What osslsigncode verify must say of each exe against our authority:
# accepted (status 0) or refused, with its own words, and what it must not
# say.
VERIFIED = [
    pytest.param("signed", True, r"Signature verification: ok", r"Timestamp Server", id="signed by our authority"),
    pytest.param("timestamped", True, r"Timestamp Server Signature verification: ok", None,
                 id="signed and timestamped by our authority"),
    pytest.param("altered", False, r"Calculated message digest : [0-9A-F]+\s+MISMATCH!!!", None,
                 id="signed, then one byte of its code changed"),
    pytest.param("with another authority's certificate", False, r"certificate verify error", None,
                 id="signed by another authority"),
    pytest.param("with a web server's certificate", False, r"Unsupported Signer's certificate purpose XKU_CODE_SIGN",
                 None, id="signed by our authority's certificate for a web server, not for code"),
    pytest.param("unsigned", False, r"No signature found", None, id="unsigned"),
]


@pytest.mark.parametrize("name, accepted, says, not_said", VERIFIED)
def test_osslsigncode_verify(zips, ours, name, accepted, says, not_said, tmp_path):
    exe = altered(exe_of(zips["signed"], tmp_path), tmp_path) if name == "altered" else exe_of(zips[name], tmp_path)
    verified = run(["osslsigncode", "verify", "-in", exe, "-CAfile", ours["certificate"], "-TSA-CAfile",
                    ours["certificate"]], check=False, capture=True, within=DEADLINE)
    output = verified.stdout + verified.stderr
    assert (verified.returncode == 0) == accepted, output
    assert re.search(says, output), output
    assert not (not_said and re.search(not_said, output)), output


# scripts/package's check of what it ships, given each zip with the
# certificate it was signed with, or another, or none: passed (None) or
# refused with its message.
SHIPPED = [
    pytest.param(None, "unsigned", None, id="the unsigned zip and no certificate"),
    pytest.param("signer", "signed", None, id="the signed zip and its certificate"),
    pytest.param("signer", "unsigned", r"it is unsigned: its tested build was not given this certificate",
                 id="the unsigned zip and a certificate"),
    pytest.param("signer", "with another authority's certificate", r"it is signed by another certificate",
                 id="a zip signed by another and the certificate"),
    pytest.param(None, "signed", r"but it is signed in", id="the signed zip and no certificate"),
    pytest.param("key", "signed", r"holds none in PEM", id="the signed zip and a key for a certificate"),
]


@pytest.mark.parametrize("given, name, refusal", SHIPPED)
def test_shipped_check(zips, signer, given, name, refusal):
    certificate = {"signer": signer[0], "key": signer[1], None: None}[given]
    checked = run([sys.executable, "-m", "machinery.signature", "--shipped", zips[name]],
                  env={"HEARTBEAT_CODESIGN_CERT": certificate}, check=False, capture=True, within=DEADLINE)
    if refusal is None:
        assert checked.returncode == 0, checked.stdout + checked.stderr
    else:
        assert checked.returncode != 0 and re.search(refusal, checked.stderr), checked.stdout + checked.stderr
        print(checked.stderr)


def test_signed_exe_as_windows_shows_and_loads_it(zips, version, tmp_path):
    failures = binaries.exe_failures(exe_of(zips["signed"], tmp_path), version)
    assert not failures, "\n".join(failures)


def test_signed_exe_writes_its_first_lines(zips, runner, tmp_path):
    failures = program.first_lines_failures(runner + [exe_of(zips["signed"], tmp_path)], "windows", True)
    assert not failures, "\n".join(failures)


def closed_port():
    """A port bound on 127.0.0.1 but never listening: a connection to it is
    refused, and no one else takes it while the socket is held."""
    closed = socket.socket()
    closed.bind(("127.0.0.1", 0))
    return closed


REFUSED = [
    pytest.param({"HEARTBEAT_CODESIGN_CERT": "signer"}, r"without its key", id="a certificate without its key"),
    pytest.param({"HEARTBEAT_CODESIGN_CERT": "signer", "HEARTBEAT_CODESIGN_KEY": "their key"},
                 r"consistency of a private key", id="a key that is not the certificate's"),
    pytest.param({"HEARTBEAT_CODESIGN_CERT": "signer", "HEARTBEAT_CODESIGN_KEY": "key",
                  "HEARTBEAT_TIMESTAMP_URL": "closed"}, r"RFC 3161 timestamping failed",
                 id="a timestamp server that does not answer"),
]


@pytest.mark.parametrize("given, refusal", REFUSED)
def test_packaging_refuses_what_cannot_sign(cpack, build, signer, theirs, given, refusal, tmp_path):
    """And makes no zip then."""
    with closed_port() as closed:
        values = {"signer": signer[0], "key": signer[1], "their key": theirs[1],
                  "closed": f"http://127.0.0.1:{closed.getsockname()[1]}/"}
        path, said = package(cpack, build, str(tmp_path), **{name: values[value] for name, value in given.items()})
    assert not path and not glob.glob(str(tmp_path / "*.zip")), said
    assert re.search(refusal, said), said
    print(next(line for line in said.splitlines() if re.search(refusal, line)))
