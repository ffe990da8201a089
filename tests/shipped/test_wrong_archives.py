"""The archive check, itself checked: the build's archive (made by the
archive_made test) copied with one thing made wrong, the way a faulty build
or packaging would make it, must be refused by machinery.archives, naming
that thing. The stand-ins are built beside the program and linked as it is
(CMakeLists.txt): one writes a wrong second line, one is plain static, one
is the program without its stack protector, one takes the C++ runtime from
its DLL, one (x86) uses an instruction of a later CPU, and three write the
right lines from a wrong loop: its counter in memory, its counter in a
register but stored every pass, or a branch back after every pass; and (x86)
the program built without its branches kept off 32-byte boundaries.
"""
import io
import json
import os
import re
import struct
import tarfile
import zipfile

import pytest

from machinery import archives
from machinery.releases import next_version
from machinery.run import Failure


def read(path):
    with open(path, "rb") as file:
        return file.read()


def member(given, name):
    """A file of the build's archive, by its path below the top folder."""
    path = f"{archives.top(given)}/{name}"
    if archives.windows(given):
        with zipfile.ZipFile(given["archive"]) as archive:
            return archive.read(path)
    with tarfile.open(given["archive"]) as archive:
        return archive.extractfile(path).read()


def replaced_tarball(source, target, replacements):
    """A copy of the .tar.gz with the named members' contents replaced."""
    with tarfile.open(source) as old, tarfile.open(target, "w:gz") as new:
        for entry in old.getmembers():
            data = old.extractfile(entry).read() if entry.isfile() else None
            if entry.name in replacements:
                data = replacements[entry.name]
                entry.size = len(data)
            new.addfile(entry, io.BytesIO(data) if data is not None else None)


def replaced_zip(source, target, replacements):
    with zipfile.ZipFile(source) as old, zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as new:
        for info in old.infolist():
            new.writestr(info, replacements.get(info.filename, old.read(info)))


def patched_exe(data, change):
    """The exe with a header field changed, as a linker option would set it."""
    import pefile

    pe = pefile.PE(data=data)
    change(pe)
    return bytes(pe.write())


def exe_version_string(data, key, version, other):
    """The exe with one version string of its VS_VERSIONINFO given another
    release's version (as UTF-16, the same length, after its key and the
    padding to 32 bits)."""
    utf16 = (key + "\0").encode("utf-16-le")
    pattern = re.escape(utf16) + rb"((?:\0\0)?)" + re.escape(version.encode("utf-16-le"))
    changed, count = re.subn(pattern, lambda m: utf16 + m.group(1) + other.encode("utf-16-le"), data)
    assert count == 1, f"the exe holds {count} {key} strings of {version}, not one"
    return changed


def another_cpu(data):
    """The program with its header naming another CPU: Arm's 64 bits for an
    ELF file not already for it, else x86-64's; for a PE file, the other
    x86's machine."""
    if data[:2] == b"MZ":
        start = struct.unpack_from("<I", data, 0x3C)[0]
        machine = struct.unpack_from("<H", data, start + 4)[0]
        return data[:start + 4] + struct.pack("<H", 0x14C if machine == 0x8664 else 0x8664) + data[start + 6:]
    order = "<" if data[5] == 1 else ">"
    machine = struct.unpack_from(order + "H", data, 18)[0]
    return data[:18] + struct.pack(order + "H", 62 if machine == 183 else 183) + data[20:]


def program(given):
    return "heartbeat.exe" if archives.windows(given) else "bin/heartbeat"


def program_from(stand_in, change=lambda data: data):
    """The archive's program replaced with a stand-in (changed so)."""
    return lambda given, stand_ins, folder: {program(given): change(read(stand_ins[stand_in]))}


def exe_changed(change):
    return lambda given, stand_ins, folder: {"heartbeat.exe": change(member(given, "heartbeat.exe"), given)}


def exe_header(change):
    return exe_changed(lambda data, given: patched_exe(data, change))


def gui(pe):
    import pefile
    pe.OPTIONAL_HEADER.Subsystem = pefile.SUBSYSTEM_TYPE["IMAGE_SUBSYSTEM_WINDOWS_GUI"]


def fixed_base(pe):
    import pefile
    pe.OPTIONAL_HEADER.DllCharacteristics &= ~pefile.DLL_CHARACTERISTICS["IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE"]


def product_number(pe):
    pe.VS_FIXEDFILEINFO[0].ProductVersionLS += 1


def file_number(pe):
    pe.VS_FIXEDFILEINFO[0].FileVersionLS += 1


def version_string(key):
    return exe_changed(lambda data, given: exe_version_string(data, key, given["version"],
                                                              next_version(given["version"])))


def three_part_manifest(data, given):
    """The manifest's version in three parts, padded to the same length."""
    identity = f'version="{given["version"]}.0"'.encode()
    assert data.count(identity) == 1, f"the exe's manifest holds {data.count(identity)} {identity.decode()}"
    return data.replace(identity, f'version="{given["version"]}"  '.encode())


def developers_readme(name, line_end=b"\n"):
    return lambda given, stand_ins, folder: {name: read(os.path.join(given["source"], "README.md")).replace(b"\n", line_end)}


def page_of_another_version(given, stand_ins, folder):
    page = member(given, archives.PAGE)
    stated = f'"heartbeat {given["version"]}"'.encode()
    assert stated in page, f"the manual page states no {stated.decode()} to change"
    return {archives.PAGE: page.replace(stated, f'"heartbeat {next_version(given["version"])}"'.encode())}


def named_for_another_version(given, stand_ins, folder):
    return {"name": os.path.basename(given["archive"]).replace(given["version"], next_version(given["version"]))}


def native_compile_lines(given, stand_ins, folder):
    """The archive as it is, beside the compile lines of a build for this
    machine's CPU."""
    lines = json.loads(read(given["compile_commands"]))
    for line in lines:
        line["command"] += " -march=native"
    native = os.path.join(folder, "compile_commands.json")
    with open(native, "w") as file:
        json.dump(lines, file)
    return {"compile_commands": native}


IN_A_REGISTER = "no loop keeps its counter in a register with [0-9]+ passes a turn"


def row(what, kind, needs, make, expected):
    """A wrong archive: of which kind (tarball, zip, either), the stand-ins
    and programs it needs, what makes it (a function of what the check is
    given, the stand-ins and a scratch folder, to the members replaced by
    their paths below the top folder, and what the check is given instead:
    the archive's name, its program, its compile lines), and what the check
    must say of it (a regular expression; TARGET the build's target,
    VERSION its version, NEXT the next one's)."""
    return pytest.param(kind, needs, make, expected, id=what)


WRONG_ARCHIVES = [
    row("a program for another CPU than the archive's name", "either", ["unstripped"],
        program_from("unstripped", another_cpu), "is for TARGET: it is a program for "),
    row("a program that counts in memory", "either", ["counts-in-memory"], program_from("counts-in-memory"),
        IN_A_REGISTER),
    row("a program that stores its counter every pass", "either", ["counts-and-stores"],
        program_from("counts-and-stores"), IN_A_REGISTER),
    row("a program with a branch back after every pass", "either", ["counts-a-pass-a-turn"],
        program_from("counts-a-pass-a-turn"),
        IN_A_REGISTER + r", as the source asks \(the loops that count in a register make (?:\d+, )*1(?:, \d+)* a turn\)"),
    row("a program whose build lost the padding of branches off 32-byte boundaries", "either", ["unpadded"],
        program_from("unpadded"), "cross or end on a 32-byte boundary, which the build asks"),
    row("a program that writes a wrong line", "either", ["wrong-line"], program_from("wrong-line"),
        "writes its first lines"),
    row("an archive named for another version", "either", [], named_for_another_version, "its name carries version"),
    row("programs compiled with -march=native", "either", ["compile_commands"], native_compile_lines,
        r"is compiled with -march=native"),
    # The tarball's.
    row("a dynamically linked program", "tarball", ["program"],
        lambda given, stand_ins, folder: {program(given): read(given["program"])}, "linked dynamically"),
    row("plain static where the toolchain links a static PIE", "tarball", ["plain-static"],
        program_from("plain-static"), "not a static PIE"),
    row("a program with an instruction its architecture's oldest CPU lacks", "tarball", ["newer-cpu"],
        program_from("newer-cpu"), "writes its first lines on its architecture's oldest CPU"),
    row("a program not stripped (the build's own)", "tarball", ["unstripped"], program_from("unstripped"),
        r"not stripped: it holds \.symtab"),
    row("the developers' README", "tarball", [], developers_readme("share/doc/heartbeat/README.md"),
        "holds the developers' '## Build and run' section"),
    row("another licence", "tarball", [],
        lambda given, stand_ins, folder: {"share/doc/heartbeat/LICENSE": b"All rights reserved.\n"},
        "not the project's LICENSE"),
    row("a manual page of another version", "tarball", [], page_of_another_version, "states another version than"),
    row("a manual page that groff warns of", "tarball", [],
        lambda given, stand_ins, folder: {archives.PAGE: b".TH HEARTBEAT 1\n.XX\n"}, "has nothing to say of the manual page"),
    row("the program built without -fstack-protector-strong", "tarball", ["unprotected", "program"],
        lambda given, stand_ins, folder: {"program": stand_ins["unprotected"]}, "no stack protector"),
    # The zip's.
    row("an exe whose ProductVersion string is another", "zip", [], version_string("ProductVersion"),
        "ProductVersion is 'NEXT', not 'VERSION'"),
    row("an exe whose FileVersion string is another", "zip", [], version_string("FileVersion"),
        "FileVersion is 'NEXT', not 'VERSION'"),
    row("an exe whose product version number is another", "zip", [], exe_header(product_number),
        "the product version number is .*, not"),
    row("an exe whose file version number is another", "zip", [], exe_header(file_number),
        "the file version number is .*, not"),
    row("an exe that needs the C++ runtime's DLL", "zip", ["runtime-dll"], program_from("runtime-dll"),
        r"imports DLLs that Windows does not ship: .*libstdc\+\+-6\.dll"),
    row("an exe not stripped (the build's own)", "zip", ["unstripped"], program_from("unstripped"),
        "not stripped: it holds a symbol table"),
    row("a manifest whose version has three parts", "zip", [], exe_changed(three_part_manifest),
        "the manifest's assemblyIdentity version is .*four parts"),
    row("a GUI program (-mwindows)", "zip", [], exe_header(gui), "not a console program"),
    row("an exe without address randomisation", "zip", [], exe_header(fixed_base),
        "IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE is not set"),
    row("a README.txt with LF line ends", "zip", [],
        lambda given, stand_ins, folder: {"README.txt": member(given, "README.txt").replace(b"\r\n", b"\n")},
        "end in a bare LF"),
    row("the developers' README", "zip", [], developers_readme("README.txt", b"\r\n"),
        "holds the developers' '## Build and run' section"),
]


def test_refused(wrong_archive, given, stand_ins, tmp_path):
    make, expected = wrong_archive
    replacements = make(given, stand_ins, tmp_path)
    instead = {key: replacements.pop(key) for key in ("program", "compile_commands") if key in replacements}
    wrong = tmp_path / replacements.pop("name", os.path.basename(given["archive"]))
    top = archives.top(given)
    (replaced_zip if archives.windows(given) else replaced_tarball)(
        given["archive"], wrong, {f"{top}/{path}": data for path, data in replacements.items()})
    pattern = (expected.replace("TARGET", re.escape(given["target"])).replace("NEXT", re.escape(
        next_version(given["version"]))).replace("VERSION", re.escape(given["version"])))
    with pytest.raises(Failure, match=pattern) as refusal:
        archives.check_archive(dict(given, archive=str(wrong), **instead))
    print(refusal.value)
