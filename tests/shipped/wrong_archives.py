"""The archive check, itself checked: the build's archive (made by the
`archive_made` test) is copied with one thing made wrong, the way a faulty build
or packaging would make it, and check_archive.py must fail on it, naming
that thing. A check that passes a wrong archive fails this test.

    wrong_archives.py --archive FILE (check_archive.py's --source --target
        --version --compiler [--program] [--compile-commands]) --wrong-line STAND-IN
        [--plain-static STAND-IN] [--unprotected PROGRAM] [--runtime-dll STAND-IN]
        [--newer-cpu STAND-IN] [--unpadded PROGRAM] --counts-in-memory STAND-IN --counts-and-stores STAND-IN
        --counts-a-pass-a-turn STAND-IN [-- EMULATOR ARGS...]

The stand-ins are built beside the program and linked as it is
(tests/shipped/CMakeLists.txt): one writes a wrong second line, one is plain
static, one is the program without its stack protector, one takes the C++
runtime from its DLL, one (x86) uses an instruction of a later CPU, and three
write the right lines from a wrong loop: its counter in memory, its counter
in a register but stored every pass, or a branch back after every pass; and
(x86) the program built without its branches kept off 32-byte boundaries.
"""
import argparse
import io
import json
import os
import re
import struct
import sys
import tarfile
import tempfile
import zipfile

from checks import refused, summary

here = os.path.dirname(os.path.abspath(__file__))


def replaced_tarball(source, target, replacements):
    """A copy of the .tar.gz with the named members' contents replaced."""
    with tarfile.open(source) as old, tarfile.open(target, "w:gz") as new:
        for member in old.getmembers():
            data = old.extractfile(member).read() if member.isfile() else None
            if member.name in replacements:
                data = replacements[member.name]
                member.size = len(data)
            new.addfile(member, io.BytesIO(data) if data is not None else None)


def replaced_zip(source, target, replacements):
    with zipfile.ZipFile(source) as old, zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as new:
        for info in old.infolist():
            new.writestr(info, replacements.get(info.filename, old.read(info)))


def read(path):
    with open(path, "rb") as file:
        return file.read()


def patched_exe(data, change):
    """The exe with a header field changed, as a linker option would set it."""
    import pefile

    pe = pefile.PE(data=data)
    change(pe)
    return bytes(pe.write())


def other_version(version):
    """The next patch release's version: what a stale file of a release
    build would carry."""
    major, minor, patch = version.split(".")
    return f"{major}.{minor}.{int(patch) + 1}"


def exe_version_string(data, key, version, other):
    """The exe with one version string of its VS_VERSIONINFO given another
    release's version (as UTF-16, the same length, after its key and the
    padding to 32 bits)."""
    utf16 = (key + "\0").encode("utf-16-le")
    pattern = re.escape(utf16) + rb"((?:\0\0)?)" + re.escape(version.encode("utf-16-le"))
    changed, count = re.subn(pattern, lambda m: utf16 + m.group(1) + other.encode("utf-16-le"), data)
    if count != 1:
        sys.exit(f"the exe holds {count} {key} strings of {version}, not one")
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


def wrong_loops(program, options):
    """The program's three wrong loops, and the program for another CPU than
    the archive is named for, for either kind of archive."""
    yield "a program for another CPU than the archive's name", {program: another_cpu(read(options.unstripped))}, \
        f"is for {re.escape(options.target)}: it is a program for "
    refused = "no loop keeps its counter in a register with [0-9]+ passes a turn"
    yield "a program that counts in memory", {program: read(options.counts_in_memory)}, refused
    yield "a program that stores its counter every pass", {program: read(options.counts_and_stores)}, refused
    yield "a program with a branch back after every pass", {program: read(options.counts_a_pass_a_turn)}, \
        refused + r", as the source asks \(the loops that count in a register make (?:\d+, )*1(?:, \d+)* a turn\)"
    if options.unpadded:
        yield "a program whose build lost the padding of branches off 32-byte boundaries", \
            {program: read(options.unpadded)}, "cross or end on a 32-byte boundary, which the build asks"


def cases(options, top, archive):
    """Each wrong archive: what is wrong, the replacements, and what the check
    must say of it (a regular expression)."""
    readme = read(os.path.join(options.source, "README.md"))
    if options.target.startswith("windows-"):
        exe = f"{top}/heartbeat.exe"
        yield from wrong_loops(exe, options)
        with zipfile.ZipFile(archive) as old:
            real = old.read(exe)
            readme_txt = old.read(f"{top}/README.txt")
        import pefile

        def gui(pe):
            pe.OPTIONAL_HEADER.Subsystem = pefile.SUBSYSTEM_TYPE["IMAGE_SUBSYSTEM_WINDOWS_GUI"]

        def fixed_base(pe):
            pe.OPTIONAL_HEADER.DllCharacteristics &= ~pefile.DLL_CHARACTERISTICS[
                "IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE"]

        other = other_version(options.version)

        def product_number(pe):
            pe.VS_FIXEDFILEINFO[0].ProductVersionLS += 1

        def file_number(pe):
            pe.VS_FIXEDFILEINFO[0].FileVersionLS += 1

        yield "an exe that writes a wrong line", {exe: read(options.wrong_line)}, "writes its first lines"
        for key in ("ProductVersion", "FileVersion"):
            yield f"an exe whose {key} string is {other}", \
                {exe: exe_version_string(real, key, options.version, other)}, \
                f"{key} is '{re.escape(other)}', not '{re.escape(options.version)}'"
        yield "an exe whose product version number is another", {exe: patched_exe(real, product_number)}, \
            "the product version number is .*, not"
        yield "an exe whose file version number is another", {exe: patched_exe(real, file_number)}, \
            "the file version number is .*, not"
        yield "an exe that needs the C++ runtime's DLL", {exe: read(options.runtime_dll)}, \
            r"imports DLLs that Windows does not ship: .*libstdc\+\+-6\.dll"
        yield "an exe not stripped (the build's own)", {exe: read(options.unstripped)}, \
            "not stripped: it holds a symbol table"
        # The version in three parts, padded to the same length.
        identity = f'version="{options.version}.0"'.encode()
        if real.count(identity) != 1:
            sys.exit(f"the exe's manifest holds {real.count(identity)} {identity.decode()}, not one")
        yield "a manifest whose version has three parts", \
            {exe: real.replace(identity, f'version="{options.version}"  '.encode())}, \
            "the manifest's assemblyIdentity version is .*four parts"
        yield "a GUI program (-mwindows)", {exe: patched_exe(real, gui)}, "not a console program"
        yield "an exe without address randomisation", {exe: patched_exe(real, fixed_base)}, \
            "IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE is not set"
        yield "a README.txt with LF line ends", {f"{top}/README.txt": readme_txt.replace(b"\r\n", b"\n")}, \
            "end in a bare LF"
        yield "the developers' README", {f"{top}/README.txt": readme.replace(b"\n", b"\r\n")}, \
            "holds the developers' '## Build and run' section"
        return
    program = f"{top}/bin/heartbeat"
    yield from wrong_loops(program, options)
    yield "a program that writes a wrong line", {program: read(options.wrong_line)}, "writes its first lines"
    yield "a dynamically linked program", {program: read(options.program)}, "linked dynamically"
    if options.plain_static:
        yield "plain static where the toolchain links a static PIE", {program: read(options.plain_static)}, \
            "not a static PIE"
    if options.newer_cpu:
        yield "a program with an instruction its architecture's oldest CPU lacks", \
            {program: read(options.newer_cpu)}, "writes its first lines on its architecture's oldest CPU"
    yield "a program not stripped (the build's own)", {program: read(options.unstripped)}, \
        r"not stripped: it holds \.symtab"
    yield "the developers' README", {f"{top}/share/doc/heartbeat/README.md": readme}, \
        "holds the developers' '## Build and run' section"
    yield "another licence", {f"{top}/share/doc/heartbeat/LICENSE": b"All rights reserved.\n"}, \
        "not the project's LICENSE"
    page = f"{top}/share/man/man1/heartbeat.1"
    with tarfile.open(archive) as old:
        real_page = old.extractfile(page).read()
    stated = f'"heartbeat {options.version}"'.encode()
    if stated not in real_page:
        sys.exit(f"{archive}: its manual page states no {stated.decode()} to change")
    yield "a manual page of another version", \
        {page: real_page.replace(stated, f'"heartbeat {other_version(options.version)}"'.encode())}, \
        "states another version than"
    yield "a manual page that groff warns of", {f"{top}/share/man/man1/heartbeat.1": b".TH HEARTBEAT 1\n.XX\n"}, \
        "has nothing to say of the manual page"


def main():
    parser = argparse.ArgumentParser()
    for name in ("--archive", "--source", "--target", "--version", "--compiler", "--program", "--compile-commands",
                 "--wrong-line",
                 "--plain-static", "--unprotected", "--runtime-dll", "--unstripped", "--newer-cpu", "--unpadded",
                 "--counts-in-memory", "--counts-and-stores", "--counts-a-pass-a-turn"):
        parser.add_argument(name)
    parser.add_argument("emulator", nargs="*")
    options = parser.parse_args()
    windows = options.target.startswith("windows-")
    top = f"cpu-heartbeat-{options.version}-{options.target}"
    archive = options.archive
    if not os.path.exists(archive):
        sys.exit(f"no {archive}: the archive_made test makes it")
    common = ["--source", options.source, "--target", options.target, "--version", options.version,
              "--compiler", options.compiler]
    with tempfile.TemporaryDirectory(prefix="heartbeat-wrong-archive-") as scratch:
        name = os.path.basename(archive)
        runs = [dict(what=what, replacements=replacements, expected=expected)
                for what, replacements, expected in cases(options, top, archive)]
        if options.unprotected:
            # The archive as it is, beside a dynamic build without the flag.
            runs.append(dict(what="the program built without -fstack-protector-strong", expected="no stack protector",
                             program=options.unprotected))
        # The archive as it is, under the name of another release.
        runs.append(dict(what="an archive named for another version", expected="its name carries version",
                         name=name.replace(options.version, other_version(options.version))))
        if options.compile_commands:
            # The archive as it is, beside the compile lines of a build for
            # this machine's CPU.
            with open(options.compile_commands) as file:
                lines = json.load(file)
            for line in lines:
                line["command"] += " -march=native"
            native = os.path.join(scratch, "compile_commands.json")
            with open(native, "w") as file:
                json.dump(lines, file)
            runs.append(dict(what="programs compiled with -march=native", compile_commands=native,
                             expected=r"is compiled with -march=native"))
        for run in runs:
            wrong = os.path.join(scratch, run.get("name", name))
            (replaced_zip if windows else replaced_tarball)(archive, wrong, run.get("replacements", {}))
            command = [sys.executable, os.path.join(here, "check_archive.py"), "--archive", wrong] + common
            what, expected = run["what"], run["expected"]
            program = run.get("program") or options.program
            if program:
                command.append(f"--program={program}")
            if options.compile_commands:
                command.append(f"--compile-commands={run.get('compile_commands', options.compile_commands)}")
            command += ["--"] + options.emulator
            refused(what, command, expected)
    return summary("wrong archives, each refused")


if __name__ == "__main__":
    sys.exit(main())
