"""What the release checks read from the files they are given, in one place:
the program's first bytes, the facts of ELF and PE files, the README that
every package carries, the hardening each toolchain can give, and what the
Debian build's tests came to, as ctest wrote it. The
archive check, the exe check, the image check and scripts/check-debian all
take their verdicts from here, so each is decided once.

As a command, for scripts/check-debian and scripts/bench:

    shipped_facts.py deb=BUILD-PATH DEB...  # each .deb's program and manual page
    shipped_facts.py user-readme README     # the README's part for users
    shipped_facts.py loop PROGRAM...        # each program's counting loop
    shipped_facts.py tests=LISTING RESULTS...
                                            # each JUnit file of ctest's holds
                                            # the tests of LISTING (ctest
                                            # --show-only=json-v1), each run
                                            # once and passed
    shipped_facts.py wrong-results LISTING RESULTS FOLDER
                                            # RESULTS made wrong, a file each
                                            # in FOLDER, for the checks' tests
    shipped_facts.py a-pass-a-turn PROGRAM  # makes an x86 program's loop wrong,
                                            # in place, for the checks' tests

prints what it found and exits non-zero on any failure.
"""
import gzip
import json
import os
import re
import select
import struct
import subprocess
import sys
import tempfile
import time
from xml.etree import ElementTree

import loop_code
from machinery import readme as readme_facts
from machinery import targets
from checks import check_failures, summary
from machinery.keeper import Kept

here = os.path.dirname(os.path.abspath(__file__))

FIRST_LINES = {"linux": b"Starting\nAnother million\n", "windows": b"Starting\r\nAnother million\r\n"}

# --- First bytes -------------------------------------------------------------


def _available(fd):
    """What a pipe holds now, without waiting for a writer that may never end."""
    os.set_blocking(fd, False)
    data = b""
    while True:
        try:
            chunk = os.read(fd, 65536)
        except BlockingIOError:
            return data
        if not chunk:
            return data
        data += chunk


def first_bytes(command, count, deadline, env=None):
    """The first count bytes a program writes by the deadline (a monotonic
    time), and what it wrote on standard error; then it is ended (it never
    ends on its own, nor when its reader goes), and so is anything it left
    behind, however this check ends (keeper.py)."""
    output, output_end = os.pipe()
    errors, errors_end = os.pipe()
    kept = Kept(command, os.getcwd(), dict(os.environ) if env is None else env, stdout=output_end,
                stderr=errors_end)
    os.close(output_end)
    os.close(errors_end)
    data = b""
    try:
        while len(data) < count and time.monotonic() < deadline:
            if select.select([output], [], [], 0.2)[0]:
                chunk = os.read(output, count - len(data))
                if not chunk:
                    break
                data += chunk
    finally:
        kept.end()
        said = _available(errors)
        os.close(output)
        os.close(errors)
    return data, said.decode(errors="replace")


def first_lines_failures(command, expected, emulated):
    """The program's first lines are the expected bytes. Failures, one a
    string."""
    # Natively the lines come in milliseconds; under an emulator the first
    # million counts can take many seconds on a loaded machine.
    got, errors = first_bytes(command, len(expected), time.monotonic() + (60 if emulated else 5))
    if got == expected:
        return []
    return [f"wrote {got!r}, not {expected!r}" + (f"; on standard error: {errors.strip()[:500]}" if errors else "")]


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
    import json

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


# --- The counting loop's code ------------------------------------------------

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


def loop_failures(program):
    """The counting loop, read from the program's machine code with its
    toolchain's objdump (loop_code.py): the counter in a register, the
    passes laid out as the source asks. Failures, and what was found."""
    row = target_of(program)
    if row is None:
        return ["no toolchain of targets.tsv reads its code"], ""
    return loop_code.loop_failures(program, f"{row['triplet']}-objdump", row["isa"])


def with_a_pass_a_turn(data):
    """An x86 program whose four-pass loop (add $1,%eax; cmp $1000000,%eax,
    four times) keeps the increment of its last pass alone, the others made
    three-byte no-ops: a loop that counts a pass a turn, for the checks'
    own tests."""
    increment, compare = bytes.fromhex("83c001"), bytes.fromhex("3d40420f00")
    places = [found.start() for found in re.finditer(re.escape(increment + compare), data)]
    if len(places) < 4:
        raise SystemExit(f"the program holds {len(places)} increments of %eax before a compare with 1000000, "
                         "not the four of its loop")
    patched = bytearray(data)
    for place in places[:3]:
        patched[place:place + 3] = bytes.fromhex("0f1f00")
    return bytes(patched)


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


class Elf:
    """How a Linux program is linked and loaded, as binutils' readelf reads
    it (for any CPU)."""

    def __init__(self, path):
        self.path = path
        report = subprocess.run(["readelf", "--wide", "--file-header", "--program-headers", "--section-headers",
                                 "--dynamic", "--dyn-syms", path], capture_output=True, text=True)
        if report.returncode != 0:
            raise ValueError(f"{path}: readelf cannot read it: {report.stderr.strip()}")
        text = report.stdout
        kind = re.search(r"^\s*Type:\s+(\w+)", text, re.M)
        self.type = kind.group(1) if kind else None
        self.interpreter = re.search(r"^\s*INTERP\b", text, re.M) is not None
        self.needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^]]+)\]", text)
        self.dynamic = re.search(r"^Dynamic section at", text, re.M) is not None
        flags_1 = re.search(r"\(FLAGS_1\)\s+Flags:([^\n]*)", text)
        flags = re.search(r"\(FLAGS\)\s+([^\n]*)", text)
        self.pie_flag = bool(flags_1 and "PIE" in flags_1.group(1).split())
        self.bind_now = bool((flags and "BIND_NOW" in flags.group(1).split())
                             or (flags_1 and "NOW" in flags_1.group(1).split())
                             or re.search(r"\(BIND_NOW\)", text))
        self.relro = re.search(r"^\s*GNU_RELRO\b", text, re.M) is not None
        self.imports = set(re.findall(r"\bUND\s+([^\s@]+)", text))
        # What strip takes out: the symbol table and the debugging sections.
        self.unstripped = [name for name in re.findall(r"^\s*\[\s*\d+\]\s+(\S+)", text, re.M)
                           if name == ".symtab" or name.startswith((".debug", ".zdebug"))]
        self.search_paths = re.findall(r"\((RPATH|RUNPATH)\)\s+Library \w+: \[([^]]*)\]", text)
        self.textrel = bool(re.search(r"\(TEXTREL\)", text) or (flags and "TEXTREL" in flags.group(1).split()))
        # The stack's segment: its flags are the words between the sizes
        # and the alignment; without one the kernel makes the stack
        # executable.
        stack = re.search(r"^\s*GNU_STACK\s+(.*)$", text, re.M)
        self.executable_stack = stack is None or "E" in "".join(stack.group(1).split()[5:-1])

    @property
    def static_pie(self):
        return self.type == "DYN" and self.pie_flag and not self.interpreter and not self.needed

    @property
    def plain_static(self):
        return self.type == "EXEC" and not self.interpreter and not self.needed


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
    elf = Elf(path)
    failures = []
    if not (elf.type == "DYN" and elf.interpreter):
        failures.append(f"not a position-independent executable (type {elf.type}, "
                        f"{'an' if elf.interpreter else 'no'} interpreter)")
    # Every build of the program has a frame the flag guards: the array of
    # the line's parts that the write is given.
    if STACK_PROTECTOR_MARKER not in elf.imports:
        failures.append(f"no stack protector: it imports no {STACK_PROTECTOR_MARKER}")
    if not elf.relro:
        failures.append("no read-only relocations (no GNU_RELRO segment)")
    if not elf.bind_now:
        failures.append("no immediate binding (no BIND_NOW)")
    return failures


def carried_failures(path, build_path=None):
    """What no shipped program carries, however it is linked: the symbols
    and debugging sections (a package's debug symbols are its -dbgsym
    package's), a library search path of its own (RPATH, RUNPATH), code
    that the loader must patch (TEXTREL), an executable stack, or the path
    of the folder it was built in. Failures, one a string."""
    elf = Elf(path)
    failures = [f"not stripped: it holds {', '.join(elf.unstripped)}"] if elf.unstripped else []
    failures += [f"has an {kind} of its own: {value}" for kind, value in elf.search_paths]
    if elf.textrel:
        failures.append("has relocations in its code (TEXTREL): the loader writes into its text")
    with open(path, "rb") as file:
        data = file.read()
    # Debian's MIPS toolchain marks every program's stack executable (the
    # kernel's emulation of floating-point branches once ran there): on
    # MIPS the mark is the architecture's, not the build's.
    row = next((row for row in targets.rows() if row["target"] == elf_cpu(data)), {})
    if elf.executable_stack and row.get("isa") != "mips":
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
        linked = subprocess.run([compiler, "-fPIE", "-static-pie", source, "-o", program],
                                capture_output=True).returncode == 0
        return linked and Elf(program).static_pie


def static_hardening(path, compiler, build_path=None):
    """What the tarball's program must show: no dynamic loader and no
    library, and a static PIE wherever the toolchain can link one (its
    address randomised, its relocations made read-only and bound at start);
    where it cannot, a plain static program, which has no relocations to
    protect. Failures, one a string, and what was found."""
    elf = Elf(path)
    failures = carried_failures(path, build_path)
    if elf.interpreter or elf.needed:
        failures.append(f"linked dynamically: {'an interpreter, ' if elf.interpreter else ''}"
                        f"needs {elf.needed}")
        return failures, "dynamic"
    if links_static_pie(compiler):
        if not elf.static_pie:
            failures.append(f"not a static PIE (type {elf.type}, PIE flag {'set' if elf.pie_flag else 'unset'}), "
                            f"though {os.path.basename(compiler)} links one")
        if not elf.relro:
            failures.append("no read-only relocations (no GNU_RELRO segment)")
        if not elf.bind_now:
            failures.append("no immediate binding (no BIND_NOW)")
        return failures, "a static PIE with read-only relocations bound at start"
    if not elf.plain_static:
        failures.append(f"not a static program (type {elf.type})")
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


# --- The README for users ----------------------------------------------------


def user_readme_failures(text):
    """The README a package carries is the one for users: how to install,
    check, use and remove it, and none of the building and testing from a
    clone. Failures, one a string."""
    headings = set(re.findall(r"^## (.*?)\r?$", text, re.M))
    # Verify is Install's first step, where the files are at hand.
    failures = [f"has no '## {h}' section" for h in ("Install", "Use", "Stop and uninstall") if h not in headings]
    failures += [] if re.search(r"^### Verify\r?$", text, re.M) else ["has no '### Verify' section"]
    failures += [f"holds the developers' '## {h}' section" for h in ("Build and run", "Test") if h in headings]
    failures += ["keeps the suite's tested-by= marks on its code blocks"] if "tested-by=" in text else []
    return failures


# The documents the README leaves its reference to, each shipped beside it
# as NAME.md (NAME.txt in the Windows zip): cmake/user_readme.cmake's USER_DOCS.
USER_DOCS = ("containers", "service", "clock")


def user_docs_failures(folder, suffix=".md"):
    """The README and the documents beside it in a package's folder: each is
    there, keeps no mark of the suite's, and each of their links to a file
    leads to one beside them. Failures, one a string."""
    failures = []
    for name in ["README"] + list(USER_DOCS):
        path = os.path.join(folder, name + suffix)
        if not os.path.isfile(path):
            failures.append(f"has no {name}{suffix} beside the README")
            continue
        with open(path, encoding="utf-8") as file:
            text = file.read()
        if "tested-by=" in text:
            failures.append(f"{name}{suffix} keeps the suite's tested-by= marks on its code blocks")
        for target in re.findall(r"\]\(([^)#\s]+)(?:#[^)]*)?\)", text):
            if not re.match(r"[a-z]+:", target) and not os.path.isfile(os.path.join(folder, target)):
                failures.append(f"{name}{suffix} links to {target}, which is not beside it")
    return failures


# --- The manual page ---------------------------------------------------------


def man_page_version_failures(text, version):
    """The manual page's .TH line names this release in its footer
    ("heartbeat X.Y.Z"), which man shows at the foot of every page.
    Failures, one a string."""
    lines = [line for line in text.splitlines() if line.startswith(".TH ")]
    if len(lines) != 1:
        return [f"has {len(lines)} .TH lines, not one"]
    if f'"heartbeat {version}"' not in lines[0]:
        return [f"its .TH line states another version than {version}: {lines[0]}"]
    return []


# --- The Debian package ------------------------------------------------------

SOURCE = os.path.join(here, "..", "..")


def shipped_size(source, name):
    """The bytes of docs/NAME.md as the packages ship it, its blocks' marks
    left out (cmake/user_readme.cmake): debhelper compresses a document of
    more than 4 KiB."""
    with open(os.path.join(source, "docs", name + ".md"), encoding="utf-8") as file:
        return len(re.sub(r"(\n```[a-z]*) tested-by=[^\n]*", r"\1", file.read()).encode())


def deb_expected_files(source=SOURCE):
    """The files a .deb holds, as debian/ asks debhelper to install them
    (the lintian overrides, the systemd unit, the copyright and the
    changelog) and the build installs them (the program, the manual page
    and the README compressed as Debian's policy asks of a document of
    their size, and the Kubernetes and Compose examples in the examples folder
    debian/rules gives it); and the README's paths for them, each of which
    must be among them."""
    doc = "/usr/share/doc/cpu-heartbeat"
    files = {"/usr/bin/heartbeat", f"{doc}/README.md.gz", f"{doc}/copyright", f"{doc}/changelog.Debian.gz",
             *(f"{doc}/{name}.md" + (".gz" if shipped_size(source, name) > 4096 else "") for name in USER_DOCS),
             "/usr/share/man/man1/heartbeat.1.gz", f"{doc}/examples/heartbeat.yaml", f"{doc}/examples/compose.yaml"}
    if os.path.exists(os.path.join(source, "debian", "cpu-heartbeat.lintian-overrides")):
        files.add("/usr/share/lintian/overrides/cpu-heartbeat")
    # The systemd units, under /usr in either release (debian/rules).
    for unit in os.listdir(os.path.join(source, "debian")):
        if re.fullmatch(r"cpu-heartbeat\.[\w@-]+\.service", unit):
            files.add(f"/usr/lib/systemd/system/{unit.split('.', 1)[1]}")
    return files


def deb_list_failures(listing, readme):
    """The .deb holds the files debian/ and the build install, no more, and
    the folders the README names for them. listing: its files' paths."""
    expected = deb_expected_files()
    found = set(listing)
    failures = [f"holds no {name}" for name in sorted(expected - found)]
    failures += [f"holds {name}, which neither debian/ nor the build installs" for name in sorted(found - expected)]
    folders = {os.path.dirname(name) + "/" for name in expected} | {os.path.dirname(name) for name in expected}
    # The package's own folders, where the README names them in `...`.
    for (named,) in readme_facts.matches(readme, "package-paths"):
        if named not in folders and named not in expected:
            failures.append(f"the README names {named} for the package, where it puts nothing")
    return failures


def deb_listing(package):
    """The paths of a .deb's files (not its folders), as dpkg would install them."""
    listed = subprocess.run(["dpkg-deb", "--fsys-tarfile", package], capture_output=True)
    import io
    import tarfile
    with tarfile.open(fileobj=io.BytesIO(listed.stdout)) as archive:
        return [member.name.lstrip(".") for member in archive.getmembers() if not member.isdir()]


def deb_failures(package, build_path):
    """What a .deb ships, unpacked as dpkg does: its program, hardened and
    carrying nothing of its build (build_path is the folder its .buildinfo
    names), that writes its first lines on its architecture's oldest CPU;
    and its manual page, of the package's upstream version. Failures, one
    a string, and what was found."""
    field = subprocess.run(["dpkg-deb", "--field", package, "Version"], capture_output=True, text=True)
    if field.returncode != 0:
        return [f"dpkg-deb cannot read it: {field.stderr.strip()}"], None
    # The Debian revision and any epoch are the package's, not the program's.
    upstream = field.stdout.strip().split(":", 1)[-1].rsplit("-", 1)[0]
    with tempfile.TemporaryDirectory(prefix="heartbeat-deb-") as root:
        unpacked = subprocess.run(["dpkg-deb", "--extract", package, root], capture_output=True, text=True)
        if unpacked.returncode != 0:
            return [f"dpkg-deb cannot unpack it: {unpacked.stderr.strip()}"], None
        program, page = "/usr/bin/heartbeat", "/usr/share/man/man1/heartbeat.1.gz"
        failures = [f"holds no {name}" for name in (program, page) if not os.path.isfile(root + name)]
        if failures:
            return failures, None
        said = dynamic_hardening(root + program) + carried_failures(root + program, build_path)
        found = f"{program} hardened, stripped, carrying nothing of its build"
        baseline = baseline_command(root + program)
        if baseline:
            said += [f"on {' '.join(baseline[:-1])}: {failure}"
                     for failure in first_lines_failures(baseline, FIRST_LINES["linux"], True)]
            found += f", writing its first lines on {' '.join(baseline[:-1])}"
        loop, counting = loop_failures(root + program)
        said += loop
        found += f"; {counting}"
        failures += [f"{program}: {failure}" for failure in said]
        with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as file:
            failures += deb_list_failures(deb_listing(package), file.read())
        found += "; exactly the files debian/ and the build install"
        with open(root + page, "rb") as file:
            failures += [f"{page}: {failure}"
                         for failure in man_page_version_failures(gzip.decompress(file.read()).decode(), upstream)]
    return failures, f"{found}; {page} of {upstream}"


# --- The Debian build's tests ------------------------------------------------

# The tests of the project's own release machinery (label scripts) need the
# project's packaging tools, which a build from the source package has not:
# ctest lists them for the project's build, and no package build is asked
# to run them.
RELEASE_MACHINERY = "scripts"
# Nor does a package build make the static program, the project's own
# archives' (HEARTBEAT_ARCHIVES): the start-up's cases of it are listed for
# the project's build alone.
STATIC_PROGRAM_CASE = re.compile(r"^Program/.*/Static$")


def listed_tests(listing):
    """The tests ctest --show-only=json-v1 lists, but the release machinery's
    and the static program's."""
    def labels(test):
        return next((p["value"] for p in test.get("properties", []) if p["name"] == "LABELS"), [])
    return {test["name"]: labels(test) for test in listing["tests"]
            if RELEASE_MACHINERY not in labels(test) and not STATIC_PROGRAM_CASE.match(test["name"])}


def test_results_failures(results, listed):
    """What a JUnit file of ctest's (--output-junit) says of the tests
    listed: each ran once and passed, none is missing and none unlisted.
    Failures, one a string."""
    try:
        suite = ElementTree.parse(results).getroot()
    except (OSError, ElementTree.ParseError) as error:
        return [f"no results of ctest's: {error}"]
    if suite.tag != "testsuite":
        return [f"no results of ctest's: its root is <{suite.tag}>, not <testsuite>"]
    if not listed:
        return ["ctest lists no test to compare its results with"]
    failures, seen = [], {}
    for case in suite.iter("testcase"):
        name, status = case.get("name"), case.get("status")
        seen[name] = seen.get(name, 0) + 1
        # ctest's statuses: run (passed), fail (with its <failure>), notrun
        # (with a <skipped> that says why: the test skipped itself, its
        # program is missing, a fixture it needs failed) and disabled.
        failed, skipped = case.find("failure"), case.find("skipped")
        if status == "fail" or failed is not None:
            message = failed.get("message") if failed is not None else ""
            failures.append(f"{name}: failed in the build{f' ({message})' if message else ''}")
        elif status != "run" or skipped is not None:
            why = skipped.get("message") if skipped is not None else None
            failures.append(f"{name}: not run in the build (status {status}{': ' + why if why else ''})")
    failures += [f"{name}: {count} times in the build's results" for name, count in seen.items() if count > 1]
    failures += [f"{name}: listed, but not in the build's results" for name in listed if name not in seen]
    failures += [f"{name}: in the build's results, but not listed" for name in seen if name not in listed]
    return failures


def wrong_results(results, listed):
    """The build's results, made wrong each in one way as a faulty build
    would leave them, by name: one test fewer, one failed, one skipped, one
    not run for a fixture that failed, one disabled, one test the list does
    not have, one test twice, and a run that left out the process tests (as
    other ctest arguments would)."""
    first = next(iter(listed))
    process = {name for name, labels in listed.items() if "process" in labels}

    def changed(change):
        tree = ElementTree.parse(results)
        suite = tree.getroot()
        change(suite, suite.findall("testcase"))
        return ElementTree.tostring(suite, encoding="unicode", xml_declaration=True)

    def status(name, value, child=None, message=""):
        def change(suite, cases):
            case = next(case for case in cases if case.get("name") == name)
            case.set("status", value)
            if child:
                ElementTree.SubElement(case, child, message=message)
        return change

    def again(suffix):
        def change(suite, cases):
            extra = ElementTree.fromstring(ElementTree.tostring(cases[-1]))
            extra.set("name", extra.get("name") + suffix)
            suite.append(extra)
        return change

    def dropped(names):
        def change(suite, cases):
            for case in cases:
                if case.get("name") in names:
                    suite.remove(case)
        return change

    return {
        "one-fewer": changed(dropped({list(listed)[-1]})),
        "failed": changed(status(first, "fail", "failure")),
        "skipped": changed(status(first, "notrun", "skipped", "SKIP_REGULAR_EXPRESSION_MATCHED")),
        "not-run": changed(status(first, "notrun", "skipped", "Fixture dependency failed")),
        "disabled": changed(status(first, "disabled")),
        "unlisted": changed(again("_unlisted")),
        "twice": changed(again("")),
        "no-process-tests": changed(dropped(process)),
    }


# --- As a command ------------------------------------------------------------


def main(argv):
    what, paths = argv[0], argv[1:]
    if what == "wrong-results":
        listing, results, folder = paths
        with open(listing, encoding="utf-8") as file:
            listed = listed_tests(json.load(file))
        for name, text in wrong_results(results, listed).items():
            with open(os.path.join(folder, f"{name}.xml"), "w", encoding="utf-8") as file:
                file.write(text)
        return 0
    if what.startswith("tests="):
        with open(what.split("=", 1)[1], encoding="utf-8") as file:
            listed = listed_tests(json.load(file))
        for path in paths:
            failures = test_results_failures(path, listed)
            found = f"the {len(listed)} tests listed ran once each and passed"
            check_failures(failures, path if failures else f"{path}: {found}")
        return summary("shipped facts, the build's tests")
    if what == "a-pass-a-turn":
        for path in paths:
            with open(path, "rb") as file:
                data = with_a_pass_a_turn(file.read())
            with open(path, "wb") as file:
                file.write(data)
        return 0 if paths else 1
    for path in paths:
        if what == "user-readme":
            with open(path, "rb") as file:
                data = file.read()
            text = (gzip.decompress(data) if path.endswith(".gz") else data).decode()
            failures = user_readme_failures(text)
            found = "the README's part for users"
        elif what == "loop":
            failures, found = loop_failures(path)
        elif what.startswith("deb="):
            failures, found = deb_failures(path, what.split("=", 1)[1])
        else:
            sys.exit(f"shipped_facts.py: no check named {what!r} "
                     "(deb=BUILD-PATH, user-readme, loop, tests=LISTING)")
        check_failures(failures, path if failures else f"{path}: {found}")
    return summary(f"shipped facts, {what}")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
