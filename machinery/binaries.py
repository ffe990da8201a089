"""What a shipped program is, read from its file: the target of targets.tsv
its ELF or PE header is for, the oldest CPU of its architecture that it
must run on, how it is linked and hardened (readelf's report of an ELF
file, pefile's of a PE one), what Windows shows and loads of heartbeat.exe,
and the compile lines that made it. The archive check, the image check and
the Debian package's check take their verdicts from here, so each is
decided once.
"""
import json
import os
import re
import struct
import tempfile
from types import SimpleNamespace

from machinery import targets
from machinery.run import run

# --- The CPU it is built for ------------------------------------------------

# The oldest CPU of each x86 architecture Debian supports, as qemu-user models
# it: x86-64's first (qemu64), and for i386 Debian's i686 (pentium2, the
# oldest model with CMOV, which i686 code may use). A program with an
# instruction the baseline lacks (from -march=native, or from a library
# built so) dies there of an illegal instruction, whatever this machine's CPU.
# The emulator is targets.tsv's qemu program for the architecture.
BASELINE_CPUS = {row["target"]: [row["qemu"], "-cpu", model] for row in targets.rows()
                 for target, model in (("linux-amd64", "qemu64"), ("linux-i386", "pentium2"))
                 if row["target"] == target}


def baseline_command(program):
    """The command that runs the program on its architecture's oldest CPU,
    or None where qemu models none here."""
    with open(program, "rb") as file:
        baseline = BASELINE_CPUS.get(elf_cpu(file.read(64)))
    return baseline + [program] if baseline else None


# What tunes code to the CPU of the machine that builds it.
NATIVE_FLAG = re.compile(r"(?:^|\s)(-m(?:arch|tune|cpu)=native)\b")


def compile_lines_failures(path):
    """The compile lines of the shipped programs (CMake's
    compile_commands.json) name no CPU of the build machine: the loop of a
    plain count may come out the same, so the flag, not the program, tells.
    Failures, one a string."""
    try:
        with open(path) as file:
            commands = json.load(file)
    except (OSError, ValueError) as error:
        return [f"cannot read the compile lines: {error}"]
    if not commands:
        return [f"{path} holds no compile line"]
    failures = []
    for entry in commands:
        line = entry.get("command") or " ".join(entry.get("arguments", []))
        found = sorted(set(NATIVE_FLAG.findall(line)))
        failure = f"{os.path.basename(entry.get('file', '?'))} is compiled with {', '.join(found)}"
        # The dynamic and the static program compile the same sources: each
        # source said once.
        if found and failure not in failures:
            failures.append(failure)
    return failures


# PE's machine field, as targets.tsv names the processor.
PE_PROCESSORS = {0x14C: "x86", 0x8664: "AMD64"}


def target_of(program):
    """The row of targets.tsv whose CPU and system the program is built for,
    read from its own header (ELF's CPU, PE's machine), or None."""
    with open(program, "rb") as file:
        data = file.read(4096)
    if data[:2] == b"MZ" and len(data) >= 64:
        start = struct.unpack_from("<I", data, 0x3C)[0]
        machine = struct.unpack_from("<H", data, start + 4)[0] if start + 6 <= len(data) else None
        rows = [row for row in targets.rows() if row["target"].startswith("windows-")
                and row["processor"] == PE_PROCESSORS.get(machine)]
    else:
        rows = [row for row in targets.rows() if row["target"] == elf_cpu(data)]
    return rows[0] if rows else None


def target_failures(program, target):
    """The program is built for the target its release file is named for."""
    row = target_of(program)
    return [] if row and row["target"] == target else \
        [f"it is a program for {row['target'] if row else 'no target of targets.tsv'}, not {target}"]


# --- ELF ---------------------------------------------------------------------


def elf_header(data):
    """An ELF file's header as targets.tsv's elf column writes it
    (MACHINE/BITS/ORDER, and on Arm its float ABI), or what it is instead."""
    if data[:4] != b"\x7fELF":
        return "not an ELF file"
    bits, order = {1: 32, 2: 64}.get(data[4]), {1: "le", 2: "be"}.get(data[5])
    if bits is None or order is None or len(data) < 52:
        return "a malformed ELF header"
    unpack = "<" if order == "le" else ">"
    machine = struct.unpack_from(unpack + "H", data, 18)[0]
    header = f"{machine}/{bits}/{order}"
    if machine == 40:  # Arm: the float ABI tells Debian's armhf from armel
        flags = struct.unpack_from(unpack + "I", data, 36)[0]
        header += {0x400: "/hard", 0x200: "/soft"}.get(flags & 0x600, f"/float ABI flags {flags:#x}")
    return header


def elf_cpu(data):
    """The target of targets.tsv an ELF file is for, read from its header
    alone, or what its header is where no row has it."""
    header = elf_header(data)
    return next((row["target"] for row in targets.rows() if row["elf"] == header), f"ELF {header}")


def elf(path):
    """How a Linux program is linked and loaded, as binutils' readelf reads
    it (for any CPU)."""
    report = run(["readelf", "--wide", "--file-header", "--program-headers", "--section-headers", "--dynamic",
                  "--dyn-syms", path], check=False, capture=True, within=60)
    if report.returncode != 0:
        raise ValueError(f"{path}: readelf cannot read it: {report.stderr.strip()}")
    text = report.stdout
    kind = re.search(r"^\s*Type:\s+(\w+)", text, re.M)
    flags_1 = re.search(r"\(FLAGS_1\)\s+Flags:([^\n]*)", text)
    flags = re.search(r"\(FLAGS\)\s+([^\n]*)", text)
    # The stack's segment: its flags are the words between the sizes and
    # the alignment; without one the kernel makes the stack executable.
    stack = re.search(r"^\s*GNU_STACK\s+(.*)$", text, re.M)
    found = SimpleNamespace(
        type=kind.group(1) if kind else None,
        interpreter=re.search(r"^\s*INTERP\b", text, re.M) is not None,
        needed=re.findall(r"\(NEEDED\)\s+Shared library: \[([^]]+)\]", text),
        dynamic=re.search(r"^Dynamic section at", text, re.M) is not None,
        pie_flag=bool(flags_1 and "PIE" in flags_1.group(1).split()),
        bind_now=bool((flags and "BIND_NOW" in flags.group(1).split())
                      or (flags_1 and "NOW" in flags_1.group(1).split()) or re.search(r"\(BIND_NOW\)", text)),
        relro=re.search(r"^\s*GNU_RELRO\b", text, re.M) is not None,
        imports=set(re.findall(r"\bUND\s+([^\s@]+)", text)),
        # What strip takes out: the symbol table and the debugging sections.
        unstripped=[name for name in re.findall(r"^\s*\[\s*\d+\]\s+(\S+)", text, re.M)
                    if name == ".symtab" or name.startswith((".debug", ".zdebug"))],
        search_paths=re.findall(r"\((RPATH|RUNPATH)\)\s+Library \w+: \[([^]]*)\]", text),
        textrel=bool(re.search(r"\(TEXTREL\)", text) or (flags and "TEXTREL" in flags.group(1).split())),
        executable_stack=stack is None or "E" in "".join(stack.group(1).split()[5:-1]))
    found.static_pie = found.type == "DYN" and found.pie_flag and not found.interpreter and not found.needed
    found.plain_static = found.type == "EXEC" and not found.interpreter and not found.needed
    return found


# The marker of the stack protector, the same on every Linux CPU's C library:
# a protected frame that finds its canary changed calls __stack_chk_fail,
# which a dynamic program imports (Arm, MIPS and RISC-V also import the
# canary itself, __stack_chk_guard; x86, POWER and s390x keep it in the
# thread's control block).
STACK_PROTECTOR_MARKER = "__stack_chk_fail"


def dynamic_hardening(path):
    """What a dynamically linked program must show: position-independent,
    its frames stack-protected, its relocations read-only and bound at
    start. Failures, one a string."""
    found = elf(path)
    failures = []
    if not (found.type == "DYN" and found.interpreter):
        failures.append(f"not a position-independent executable (type {found.type}, "
                        f"{'an' if found.interpreter else 'no'} interpreter)")
    # Every build of the program has a frame the flag guards: the array of
    # the line's parts that the write is given.
    if STACK_PROTECTOR_MARKER not in found.imports:
        failures.append(f"no stack protector: it imports no {STACK_PROTECTOR_MARKER}")
    if not found.relro:
        failures.append("no read-only relocations (no GNU_RELRO segment)")
    if not found.bind_now:
        failures.append("no immediate binding (no BIND_NOW)")
    return failures


def carried_failures(path, build_path=None):
    """What no shipped program carries, however it is linked: the symbols
    and debugging sections (a package's debug symbols are its -dbgsym
    package's), a library search path of its own (RPATH, RUNPATH), code
    that the loader must patch (TEXTREL), an executable stack, or the path
    of the folder it was built in. Failures, one a string."""
    found = elf(path)
    failures = [f"not stripped: it holds {', '.join(found.unstripped)}"] if found.unstripped else []
    failures += [f"has an {kind} of its own: {value}" for kind, value in found.search_paths]
    if found.textrel:
        failures.append("has relocations in its code (TEXTREL): the loader writes into its text")
    with open(path, "rb") as file:
        data = file.read()
    # Debian's MIPS toolchain marks every program's stack executable (the
    # kernel's emulation of floating-point branches once ran there): on
    # MIPS the mark is the architecture's, not the build's.
    row = next((row for row in targets.rows() if row["target"] == elf_cpu(data)), {})
    if found.executable_stack and row.get("isa") != "mips":
        failures.append("has an executable stack (GNU_STACK with E, or none)")
    if build_path and build_path.encode() in data:
        failures.append(f"holds the folder it was built in, {build_path}")
    return failures


def links_static_pie(compiler):
    """Whether the toolchain itself can link a static PIE: a trivial program
    linked with -static-pie, as the C library's start files allow or not."""
    with tempfile.TemporaryDirectory(prefix="heartbeat-static-pie-") as scratch:
        source, program = os.path.join(scratch, "probe.cpp"), os.path.join(scratch, "probe")
        with open(source, "w") as out:
            out.write("int main() { return 0; }\n")
        linked = run([compiler, "-fPIE", "-static-pie", source, "-o", program], check=False, capture=True,
                     within=120).returncode == 0
        return linked and elf(program).static_pie


def static_hardening(path, compiler, build_path=None):
    """What the tarball's program must show: no dynamic loader and no
    library, and a static PIE wherever the toolchain can link one (its
    address randomised, its relocations made read-only and bound at start);
    where it cannot, a plain static program, which has no relocations to
    protect. Failures, one a string, and what was found."""
    found = elf(path)
    failures = carried_failures(path, build_path)
    if found.interpreter or found.needed:
        failures.append(f"linked dynamically: {'an interpreter, ' if found.interpreter else ''}"
                        f"needs {found.needed}")
        return failures, "dynamic"
    if links_static_pie(compiler):
        if not found.static_pie:
            failures.append(f"not a static PIE (type {found.type}, PIE flag {'set' if found.pie_flag else 'unset'}), "
                            f"though {os.path.basename(compiler)} links one")
        if not found.relro:
            failures.append("no read-only relocations (no GNU_RELRO segment)")
        if not found.bind_now:
            failures.append("no immediate binding (no BIND_NOW)")
        return failures, "a static PIE with read-only relocations bound at start"
    if not found.plain_static:
        failures.append(f"not a static program (type {found.type})")
    return failures, f"static ({os.path.basename(compiler)} links no static PIE)"


# --- PE ----------------------------------------------------------------------

# The DLLs every Windows from 7 on ships, which the program may import: the
# kernel's, and the C runtime's (msvcrt.dll, or the Universal CRT's API sets
# of a UCRT toolchain). A DLL of the compiler's runtime (libstdc++-6.dll,
# libgcc_s_*.dll, libwinpthread-1.dll) is on no user's Windows.
SYSTEM_DLLS = re.compile(r"(kernel32|msvcrt|advapi32|user32|ntdll|ws2_32|api-ms-win-crt-[a-z0-9-]+)\.dll",
                         re.I)
IMAGE_SUBSYSTEM_WINDOWS_CUI = 3


def pe_imports(pe):
    return [entry.dll.decode() for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", [])]


def pe_failures(pe):
    """How Windows loads and starts the program: in a console, from DLLs
    that Windows ships, its address randomised and its data not executable.
    Failures, one a string."""
    import pefile

    failures = []
    if pe.OPTIONAL_HEADER.Subsystem != IMAGE_SUBSYSTEM_WINDOWS_CUI:
        names = {value: key for key, value in pefile.SUBSYSTEM_TYPE.items() if isinstance(value, int)}
        failures.append(f"not a console program: its subsystem is "
                        f"{names.get(pe.OPTIONAL_HEADER.Subsystem, pe.OPTIONAL_HEADER.Subsystem)}, "
                        "not IMAGE_SUBSYSTEM_WINDOWS_CUI")
    imports = pe_imports(pe)
    if not imports:
        failures.append("imports no DLL at all")
    foreign = [dll for dll in imports if not SYSTEM_DLLS.fullmatch(dll)]
    if foreign:
        failures.append(f"imports DLLs that Windows does not ship: {', '.join(foreign)}")
    # i686's strip leaves the table's offset behind, pointing at no symbol.
    if pe.FILE_HEADER.NumberOfSymbols:
        failures.append(f"not stripped: it holds a symbol table of {pe.FILE_HEADER.NumberOfSymbols} symbols")
    flags = pe.OPTIONAL_HEADER.DllCharacteristics
    for name in ("IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE", "IMAGE_DLLCHARACTERISTICS_NX_COMPAT"):
        if not flags & pefile.DLL_CHARACTERISTICS[name]:
            failures.append(f"the loader flag {name} is not set")
    return failures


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


def exe_failures(path, version):
    """What Windows shows of heartbeat.exe and how it loads it, read from
    the file: its version information, its application manifest, and
    pe_failures. Failures, one a string."""
    import pefile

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

    return failures + pe_failures(pe)

