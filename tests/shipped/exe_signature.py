"""Checks the Authenticode signature the packaging gives the zip's
heartbeat.exe (cmake/package_staging.cmake), with certificate authorities
made here and thrown away after: the build's zip is made by its cpack, as
archive_made and scripts/package make it, once without a certificate and
once for each certificate below, and each exe is judged by osslsigncode's
own `osslsigncode verify -CAfile` against the first authority. It must
accept the exe signed by that authority's code-signing certificate, and the
one timestamped by a server of the check's own on 127.0.0.1 (no network);
and refuse, each with its own message, the exe altered after signing (one
byte of its code), one signed by another authority, one signed by a
certificate of the authority that is not for code signing, and the
unsigned one. Each signed zip is the unsigned one but for heartbeat.exe,
whose signature removed gives back the unsigned exe (but the zeros that
aligned the signature, and the PE checksum over them), and the
signed exe still shows Windows what it showed (check_exe.py) and writes its
first lines under wine. Signed twice without a timestamp, the zip is the
same bytes. The packaging must refuse a certificate without its key, a key
that is not the certificate's, and a timestamp server that does not answer,
and then make no zip. And the check --shipped (below) must pass each zip
with the certificate it was signed with, or with none for the unsigned one,
and refuse it with another.

    exe_signature.py --cpack CPACK --build BUILD --version X.Y.Z -- RUNNER...

With --shipped, scripts/package's check of the zips it ships: each
heartbeat.exe is signed by the certificate HEARTBEAT_CODESIGN_CERT gives
(its first), or, given none, unsigned, which it says in one line. A zip
taken from a tested build holds what that build's packaging was given, which
may not be what this packaging is given.

    exe_signature.py --shipped ZIP...

Prints one line for each check; exits non-zero if any failed.
"""
import base64
import argparse
import glob
import http.server
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zipfile

from checks import check, check_failures, refused, summary

VARIABLES = ("HEARTBEAT_CODESIGN_CERT", "HEARTBEAT_CODESIGN_KEY", "HEARTBEAT_TIMESTAMP_URL")
# Every command here ends by itself; a deadline stands for one that hangs.
DEADLINE = 120


def run(command, **options):
    return subprocess.run(command, capture_output=True, text=True, timeout=DEADLINE, **options)


def openssl(*arguments):
    made = run(["openssl", *arguments])
    if made.returncode:
        raise SystemExit(f"openssl {' '.join(arguments)}: {made.stderr}")


class Authority:
    """A certificate authority of its own, and the certificates it issues."""

    def __init__(self, folder, name):
        self.folder, self.name = folder, name
        self.certificate, self.key = self.path("ca.pem"), self.path("ca.key")
        self.issued = 0
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", self.key, "-out", self.certificate,
                "-days", "2", "-subj", f"/CN={name} authority", "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign")

    def path(self, file):
        return os.path.join(self.folder, f"{self.name}-{file}")

    def issue(self, name, usage):
        """A certificate for the extended key usage given: its chain (it,
        then the authority's) and its key."""
        key, request, extensions = self.path(f"{name}.key"), self.path(f"{name}.csr"), self.path(f"{name}.ext")
        certificate, chain = self.path(f"{name}.pem"), self.path(f"{name}-chain.pem")
        with open(extensions, "w") as file:
            file.write(f"basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage={usage}\n")
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", request, "-subj",
                f"/CN={self.name} {name}")
        self.issued += 1
        openssl("x509", "-req", "-in", request, "-CA", self.certificate, "-CAkey", self.key, "-set_serial",
                str(self.issued), "-days", "2", "-out", certificate, "-extfile", extensions)
        with open(chain, "w") as out:
            for part in (certificate, self.certificate):
                with open(part) as file:
                    out.write(file.read())
        return chain, key


class TimestampServer:
    """An RFC 3161 time-stamp authority on 127.0.0.1, answering each request
    with `openssl ts -reply`, signed by a certificate for time stamping."""

    def __init__(self, folder, authority):
        chain, key = authority.issue("timestamps", "critical,timeStamping")
        config, serial = os.path.join(folder, "tsa.cnf"), os.path.join(folder, "tsa.serial")
        with open(serial, "w") as file:
            file.write("01\n")
        with open(config, "w") as file:
            file.write(f"[tsa]\ndefault_tsa = here\n[here]\nserial = {serial}\nsigner_digest = sha256\n"
                       "default_policy = 1.2.3.4.1\ndigests = sha256, sha384, sha512\naccuracy = secs:1\n"
                       "ess_cert_id_alg = sha256\n")
        reply = ["openssl", "ts", "-reply", "-config", config, "-signer", chain, "-inkey", key,
                 "-chain", authority.certificate]
        self.requests = 0
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                server.requests += 1
                query = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                with tempfile.TemporaryDirectory(dir=folder) as scratch:
                    with open(os.path.join(scratch, "query"), "wb") as file:
                        file.write(query)
                    made = run(reply + ["-queryfile", os.path.join(scratch, "query"), "-out",
                                        os.path.join(scratch, "reply")])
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

        self.http = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.http.server_address[1]}/"
        threading.Thread(target=self.http.serve_forever, daemon=True).start()

    def close(self):
        self.http.shutdown()
        self.http.server_close()


def package(options, folder, **given):
    """The build's zip made by its cpack with the signing variables given
    (and no other of the caller's): the zip, or None; and what cpack said."""
    env = {name: value for name, value in os.environ.items() if name not in VARIABLES}
    env.update(given)
    made = run([options.cpack, "--config", os.path.join(options.build, "CPackConfig.cmake"), "-B", folder],
               cwd=options.build, env=env)
    zips = glob.glob(os.path.join(folder, "*.zip"))
    return (zips[0] if made.returncode == 0 and len(zips) == 1 else None), made.stdout + made.stderr


def entries(path):
    """A zip's entries: name, then everything else it records of each."""
    with zipfile.ZipFile(path) as archive:
        return {info.filename: ((info.date_time, info.external_attr, info.compress_type), archive.read(info))
                for info in archive.infolist()}


def exe_of(path, folder, top):
    # Each zip is in a folder of its own, named for what it holds.
    target = os.path.join(folder, os.path.basename(os.path.dirname(path)) + ".exe")
    with open(target, "wb") as file:
        file.write(entries(path)[f"{top}/heartbeat.exe"][1])
    return target


def same_but_signed(signed, unsigned, top, folder):
    """What differs between a signed zip and the unsigned one, beyond the
    exe's signature."""
    found, wanted = entries(signed), entries(unsigned)
    exe = f"{top}/heartbeat.exe"
    failures = [f"{name}: {'missing' if name not in found else 'not the unsigned zip’s'}" for name in wanted
                if name != exe and found.get(name) != wanted[name]]
    failures += [f"{name}: not in the unsigned zip" for name in found if name not in wanted]
    if exe in found and found[exe][0] != wanted[exe][0]:
        failures.append(f"{exe}: its date, mode or compression are not the unsigned zip's")
    stripped = os.path.join(folder, "removed.exe")
    removed = run(["osslsigncode", "remove-signature", "-in", exe_of(signed, folder, top), "-out", stripped])
    if removed.returncode:
        failures.append(f"osslsigncode remove-signature: {removed.stdout}{removed.stderr}")
    else:
        with open(stripped, "rb") as file:
            if not unsigned_again(file.read(), wanted[exe][1]):
                failures.append(f"{exe}, its signature removed, is not the unsigned exe")
        os.remove(stripped)
    return failures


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


def certificates(pem):
    """The certificates of PEM text, each in DER."""
    return [base64.b64decode("".join(body.split())) for body in
            re.findall(r"-----BEGIN CERTIFICATE-----(.*?)-----END CERTIFICATE-----", pem, re.DOTALL)]


def has_signature(data):
    """Whether a PE file's certificate table, where its Authenticode
    signature is, holds anything: read from its headers, with no tool."""
    header = struct.unpack_from("<I", data, 0x3C)[0]
    if data[header:header + 4] != b"PE\0\0":
        raise SystemExit("heartbeat.exe is no PE file")
    optional = header + 24
    # The fifth of the data directories; they start 96 bytes into a 32-bit
    # program's optional header, 112 into a 64-bit one's.
    directories = optional + (96 if struct.unpack_from("<H", data, optional)[0] == 0x10B else 112)
    return struct.unpack_from("<II", data, directories + 4 * 8)[1] > 0


def signers(exe, folder):
    """The certificates the exe's signature carries, in DER: none when it
    is unsigned."""
    with open(exe, "rb") as file:
        if not has_signature(file.read()):
            return []
    signature = os.path.join(folder, "signature.pem")
    extracted = run(["osslsigncode", "extract-signature", "-pem", "-in", exe, "-out", signature])
    if extracted.returncode:
        return []
    printed = run(["openssl", "pkcs7", "-in", signature, "-print_certs"])
    os.remove(signature)
    return certificates(printed.stdout)


def shipped(zips):
    """The zips scripts/package ships hold heartbeat.exe as its signing
    variables ask."""
    given = os.environ.get("HEARTBEAT_CODESIGN_CERT", "")
    wanted = None
    if given:
        with open(given) as file:
            wanted = (certificates(file.read()) or [None])[0]
        if not check(wanted, f"HEARTBEAT_CODESIGN_CERT ({given}) holds a certificate", "it holds none in PEM"):
            return summary("the shipped heartbeat.exe's signature")
    exes = {}
    for path in zips:
        with zipfile.ZipFile(path) as archive:
            exe = next((name for name in archive.namelist() if name.endswith("/heartbeat.exe")), None)
            if not exe:
                check(False, f"{path} holds heartbeat.exe", "it holds none")
                continue
            exes[os.path.basename(path)] = archive.read(exe)
    names = ", ".join(exes)
    if wanted is None:
        # Told apart without osslsigncode, which packaging without a
        # certificate does not need.
        signed = [name for name, data in exes.items() if has_signature(data)]
        check(not signed, f"heartbeat.exe is unsigned in {names}: no code-signing certificate given "
              f"(HEARTBEAT_CODESIGN_CERT)", f"but it is signed in {', '.join(signed)}, whose tested build was "
              "given one: give the same to this packaging, or test again without")
        return summary("the shipped heartbeat.exe's signature")
    with tempfile.TemporaryDirectory(prefix="heartbeat-shipped-") as scratch:
        for name, data in exes.items():
            exe = os.path.join(scratch, "heartbeat.exe")
            with open(exe, "wb") as file:
                file.write(data)
            carried = signers(exe, scratch)
            check(wanted in carried, f"heartbeat.exe in {name} is signed with {given}",
                  f"it is {'signed by another certificate' if carried else 'unsigned'}: its tested build was "
                  "not given this certificate; run scripts/test-all with it")
    return summary("the shipped heartbeat.exe's signature")


def main():
    if sys.argv[1:2] == ["--shipped"]:
        return shipped(sys.argv[2:])
    # The check's own, not the packaging's: it runs with any python3, which
    # may have no pefile.
    import check_exe
    import shipped_facts
    parser = argparse.ArgumentParser()
    parser.add_argument("--cpack", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("runner", nargs="+", help="what runs the exe here, after --")
    options = parser.parse_args()
    scratch = tempfile.mkdtemp(prefix="heartbeat-signature-")
    server = None
    try:
        ours, theirs = Authority(scratch, "ours"), Authority(scratch, "another")
        signer, key = ours.issue("signer", "codeSigning")
        server = TimestampServer(scratch, ours)

        def zip_made(name, **given):
            return package(options, os.path.join(scratch, name), **given)

        unsigned, said = zip_made("unsigned")
        if not check(unsigned, "the zip is made without a certificate", said):
            return summary("heartbeat.exe's signature")
        top = os.path.basename(unsigned)[:-len(".zip")]
        lines = [line for line in said.splitlines() if "heartbeat.exe" in line and "sign" in line]
        check(len(lines) == 1 and "not signed" in lines[0], f"without a certificate, cpack says so in one line: "
              f"{lines[0] if lines else ''}", f"it says {lines}")
        certificate = {"HEARTBEAT_CODESIGN_CERT": signer, "HEARTBEAT_CODESIGN_KEY": key}
        other_chain, other_key = theirs.issue("signer", "codeSigning")
        server_chain, server_key = ours.issue("web-server", "serverAuth")
        made = {"signed": zip_made("signed", **certificate)}
        # A signing time is in whole seconds: the second signing comes in
        # another one.
        time.sleep(1.1)
        made.update({"signed again": zip_made("signed-again", **certificate),
                "timestamped": zip_made("timestamped", **certificate, HEARTBEAT_TIMESTAMP_URL=server.url),
                "another authority's": zip_made("other", HEARTBEAT_CODESIGN_CERT=other_chain,
                                                HEARTBEAT_CODESIGN_KEY=other_key),
                "a web server's": zip_made("web", HEARTBEAT_CODESIGN_CERT=server_chain,
                                           HEARTBEAT_CODESIGN_KEY=server_key)})
        for name, (path, said) in made.items():
            if not check(path, f"the zip is made with {name} certificate" if name.endswith("'s") else
                         f"the zip is made {name}", said):
                return summary("heartbeat.exe's signature")
        zips = {name: path for name, (path, said) in made.items()}
        check(server.requests == 1, "the timestamp server given was asked once, by the timestamped packaging",
              f"it was asked {server.requests} times")
        for name, path in zips.items():
            check_failures(same_but_signed(path, unsigned, top, scratch),
                           f"the zip {name} is the unsigned one but for heartbeat.exe's signature")
        with open(zips["signed"], "rb") as first, open(zips["signed again"], "rb") as second:
            check(first.read() == second.read(),
                  "signed twice, a second apart, without a timestamp, the zip is the same bytes",
                  "the two signings differ")

        signed = exe_of(zips["signed"], scratch, top)
        # The exe, and what osslsigncode verify must say of it against our
        # authority: accepted (status 0) or refused, with its own words.
        rows = [
            ("signed by our authority", signed, True, r"Signature verification: ok", r"Timestamp Server"),
            ("signed and timestamped by our authority", exe_of(zips["timestamped"], scratch, top), True,
             r"Timestamp Server Signature verification: ok", None),
            ("signed, then one byte of its code changed", altered(signed, scratch), False,
             r"Calculated message digest : [0-9A-F]+\s+MISMATCH!!!", None),
            ("signed by another authority", exe_of(zips["another authority's"], scratch, top), False,
             r"certificate verify error", None),
            ("signed by our authority's certificate for a web server, not for code",
             exe_of(zips["a web server's"], scratch, top), False,
             r"Unsupported Signer's certificate purpose XKU_CODE_SIGN", None),
            ("unsigned", exe_of(unsigned, scratch, top), False, r"No signature found", None),
        ]
        for what, exe, accepted, says, not_said in rows:
            verified = run(["osslsigncode", "verify", "-in", exe, "-CAfile", ours.certificate,
                            "-TSA-CAfile", ours.certificate])
            output = verified.stdout + verified.stderr
            line = next((line.strip() for line in output.splitlines() if re.search(says, line)), None)
            wrong = (verified.returncode == 0) != accepted or not line or (not_said and re.search(not_said, output))
            check(not wrong, f"osslsigncode verify {'accepts' if accepted else 'refuses'} heartbeat.exe {what}: "
                  f"{line}", f"status {verified.returncode}, wanted {'0' if accepted else 'non-zero'}, saying "
                  f"{says!r}{' and not ' + repr(not_said) if not_said else ''}:\n{output}")

        # scripts/package's check of what it ships, given each zip with
        # the certificate it was signed with, or another, or none.
        shipped_rows = [
            (None, unsigned, None),
            (signer, zips["signed"], None),
            (signer, unsigned, r"it is unsigned: its tested build was not given this certificate"),
            (signer, zips["another authority's"], r"it is signed by another certificate"),
            (None, zips["signed"], r"but it is signed in"),
            (key, zips["signed"], r"holds none in PEM"),
        ]
        for given, path, says in shipped_rows:
            setting = ["env", f"HEARTBEAT_CODESIGN_CERT={given}"] if given else ["env", "-u", "HEARTBEAT_CODESIGN_CERT"]
            command = setting + [sys.executable, os.path.abspath(__file__), "--shipped", path]
            what = (f"--shipped, given the zip {os.path.basename(os.path.dirname(path))} and "
                    f"{os.path.basename(given) if given else 'no certificate'}")
            if says:
                refused(f"{what}, refuses it", command, says)
            else:
                kept = run(command)
                check(kept.returncode == 0, f"{what}, passes it", kept.stdout + kept.stderr)

        check_failures(check_exe.failures(signed, options.version),
                       "the signed heartbeat.exe as Windows shows and loads it")
        check_failures(shipped_facts.first_lines_failures(options.runner + [signed],
                                                          shipped_facts.FIRST_LINES["windows"], True),
                       f"the signed heartbeat.exe writes its first lines under {os.path.basename(options.runner[0])}")

        # The packaging refuses what cannot sign, and makes no zip then.
        closed = socket.socket()
        closed.bind(("127.0.0.1", 0))  # bound, never listening: a connection is refused
        refusals = [
            ("a certificate without its key", {"HEARTBEAT_CODESIGN_CERT": signer}, r"without its key"),
            ("a key that is not the certificate's", {"HEARTBEAT_CODESIGN_CERT": signer,
                                                     "HEARTBEAT_CODESIGN_KEY": other_key},
             r"consistency of a private key"),
            ("a timestamp server that does not answer",
             dict(certificate, HEARTBEAT_TIMESTAMP_URL=f"http://127.0.0.1:{closed.getsockname()[1]}/"),
             r"RFC 3161 timestamping failed"),
        ]
        for number, (what, given, says) in enumerate(refusals):
            path, said = zip_made(f"refused-{number}", **given)
            line = next((line.strip() for line in said.splitlines() if re.search(says, line)), None)
            check(not path and line and not glob.glob(os.path.join(scratch, f"refused-{number}", "*.zip")),
                  f"the packaging refuses {what}, and makes no zip: {line}",
                  f"{'it made ' + path if path else 'it did not say ' + repr(says)}:\n{said}")
        closed.close()
    finally:
        if server:
            server.close()
        shutil.rmtree(scratch)
    return summary("heartbeat.exe's signature")


if __name__ == "__main__":
    sys.exit(main())
