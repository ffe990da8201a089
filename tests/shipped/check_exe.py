"""Checks what Windows shows of heartbeat.exe and how it loads it, read from
the file: the version information, the application manifest, a console
program's subsystem, imports of none but the DLLs that Windows ships, the
loader's address randomisation and non-executable data, and no symbol
table (shipped_facts.py decides the last four).

    check_exe.py heartbeat.exe X.Y.Z
"""
import re
import sys

import pefile

import shipped_facts
from checks import check_failures, summary

# Windows 7, 8, 8.1, and 10 (which Windows 11 shares).
SUPPORTED_OS = [
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",
]
RT_MANIFEST = 24
CREATEPROCESS_MANIFEST_RESOURCE_ID = 1


def version_strings(pe):
    strings = {}
    for info in getattr(pe, "FileInfo", []):
        for entry in info:
            for table in getattr(entry, "StringTable", []):
                strings.update({k.decode(): v.decode() for k, v in table.entries.items()})
    return strings


def manifest(pe):
    resources = getattr(pe, "DIRECTORY_ENTRY_RESOURCE", None)
    for kind in resources.entries if resources else []:
        if kind.id != RT_MANIFEST:
            continue
        for name in kind.directory.entries:
            if name.id == CREATEPROCESS_MANIFEST_RESOURCE_ID:
                data = name.directory.entries[0].data.struct
                return pe.get_data(data.OffsetToData, data.Size).decode("utf-8")
    return None


def failures(path, version):
    """What is wrong with the exe, one a string."""
    pe = pefile.PE(path)
    failures = []

    strings = version_strings(pe)
    expected = {
        # Task Manager names the process by its FileDescription, and shows
        # the CompanyName as its publisher.
        "FileDescription": "heartbeat",
        "CompanyName": "the heartbeat authors",
        "ProductName": "heartbeat",
        "FileVersion": version,
        "ProductVersion": version,
        "OriginalFilename": "heartbeat.exe",
        "LegalCopyright": "Copyright (c) 2026 the heartbeat authors",
    }
    for key, value in expected.items():
        if strings.get(key) != value:
            failures.append(f"version information: {key} is {strings.get(key)!r}, not {value!r}")
    # Explorer's Details tab shows the numbers, not the strings: both carry
    # the release's version.
    fixed = getattr(pe, "VS_FIXEDFILEINFO", [None])[0]
    numbers = [int(n) for n in version.split(".")] + [0]
    for which in ("File", "Product"):
        high, low = (getattr(fixed, f"{which}Version{half}", 0) for half in ("MS", "LS"))
        found = [high >> 16, high & 0xFFFF, low >> 16, low & 0xFFFF]
        if fixed is None or found != numbers[:4]:
            failures.append(f"version information: the {which.lower()} version number is "
                            f"{'.'.join(map(str, found))}, not {version}")

    text = manifest(pe)
    if text is None:
        failures.append("no application manifest (resource type 24, id 1)")
    else:
        if 'level="asInvoker"' not in text:
            failures.append("the manifest does not run it as the invoker")
        failures += [f"the manifest lacks supportedOS {guid}" for guid in SUPPORTED_OS if guid not in text]
        # Windows takes an assembly's version in four parts only: with fewer
        # it refuses the manifest, and the program does not start at all
        # ("the application has failed to start because its side-by-side
        # configuration is incorrect").
        identity = re.search(r"<assemblyIdentity\b[^>]*\bversion=\"([^\"]*)\"", text)
        wanted = ".".join(map(str, numbers[:4]))
        if not identity or identity.group(1) != wanted:
            failures.append(f"the manifest's assemblyIdentity version is "
                            f"{identity.group(1) if identity else 'missing'!r}, not {wanted!r} (four parts)")

    return failures + shipped_facts.pe_failures(pe)


def main(path, version):
    found = failures(path, version)
    imports = "" if found else ", ".join(shipped_facts.pe_imports(pefile.PE(path, fast_load=False)))
    check_failures(found, path if found else f"{path}: version information, manifest asInvoker for Windows 7 "
                   f"to 11, a console program importing {imports}, DYNAMIC_BASE and NX_COMPAT")
    return summary(path)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
