"""The Authenticode signature of the zip's heartbeat.exe, as scripts/package
checks what it ships: each heartbeat.exe is signed by the certificate
HEARTBEAT_CODESIGN_CERT gives (its first), or, given none, unsigned, which
it says in one line. A zip taken from a tested build holds what that
build's packaging was given, which may not be what this packaging is given.
tests/shipped/test_exe_signature.py checks the packaging's signing, and
this check, with authorities of its own.

    python3 -m machinery.signature --shipped ZIP...
"""
import base64
import os
import re
import struct
import sys
import tempfile
import zipfile

from machinery.run import Failure, fail, run


def certificates(pem):
    """The certificates of PEM text, each in DER."""
    return [base64.b64decode("".join(body.split())) for body in
            re.findall(r"-----BEGIN CERTIFICATE-----(.*?)-----END CERTIFICATE-----", pem, re.DOTALL)]


def has_signature(data):
    """Whether a PE file's certificate table, where its Authenticode
    signature is, holds anything: read from its headers, with no tool."""
    header = struct.unpack_from("<I", data, 0x3C)[0]
    if data[header:header + 4] != b"PE\0\0":
        fail("heartbeat.exe is no PE file")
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
    extracted = run(["osslsigncode", "extract-signature", "-pem", "-in", exe, "-out", signature], check=False,
                    capture=True, within=120)
    if extracted.returncode:
        return []
    printed = run(["openssl", "pkcs7", "-in", signature, "-print_certs"], capture=True, within=120)
    os.remove(signature)
    return certificates(printed.stdout)


def shipped_failures(zips, given):
    """What is wrong with the heartbeat.exe of each zip shipped, for the
    certificate given (a PEM file's path, or empty for none): one a string,
    and what was found."""
    wanted = None
    if given:
        with open(given) as file:
            wanted = (certificates(file.read()) or [None])[0]
        if wanted is None:
            return [f"HEARTBEAT_CODESIGN_CERT ({given}) holds a certificate: it holds none in PEM"], ""
    exes, failures = {}, []
    for path in zips:
        with zipfile.ZipFile(path) as archive:
            exe = next((name for name in archive.namelist() if name.endswith("/heartbeat.exe")), None)
            if not exe:
                failures.append(f"{path} holds heartbeat.exe: it holds none")
                continue
            exes[os.path.basename(path)] = archive.read(exe)
    names = ", ".join(exes)
    if wanted is None:
        # Told apart without osslsigncode, which packaging without a
        # certificate does not need.
        signed = [name for name, data in exes.items() if has_signature(data)]
        if signed:
            failures.append(f"heartbeat.exe is unsigned in {names}: but it is signed in {', '.join(signed)}, whose "
                            "tested build was given one: give the same to this packaging, or test again without")
        return failures, f"heartbeat.exe is unsigned in {names}: no code-signing certificate given " \
                         "(HEARTBEAT_CODESIGN_CERT)"
    with tempfile.TemporaryDirectory(prefix="heartbeat-shipped-") as scratch:
        for name, data in exes.items():
            exe = os.path.join(scratch, "heartbeat.exe")
            with open(exe, "wb") as file:
                file.write(data)
            carried = signers(exe, scratch)
            if wanted not in carried:
                failures.append(f"heartbeat.exe in {name} is signed with {given}: it is "
                                f"{'signed by another certificate' if carried else 'unsigned'}: its tested build "
                                "was not given this certificate; run scripts/test-all with it")
    return failures, f"heartbeat.exe is signed with {given} in {names}"


def main(argv):
    if argv[:1] != ["--shipped"] or not argv[1:]:
        sys.exit(__doc__.split("\n\n")[-1].rstrip())
    try:
        failures, found = shipped_failures(argv[1:], os.environ.get("HEARTBEAT_CODESIGN_CERT", ""))
    except Failure as failure:
        failures = [str(failure)]
    if failures:
        sys.exit("\n".join(failures))
    print(found)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
