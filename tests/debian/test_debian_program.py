"""What each .deb holds and how it was built, read from dist/ and the
builds' folders (build/debian/ARCH), and these checks fed wrong inputs:

- each .deb's program: PIE, a stack protector, read-only relocations and
  immediate binding; stripped (the -dbgsym package has the symbols), with
  no RPATH or RUNPATH, no TEXTREL, no executable stack and not the folder
  it was built in; its loop as the source lays it out; writing its first
  lines on its architecture's oldest CPU where qemu models it (x86); its
  manual page of the package's upstream version; exactly the files debian/
  and the build install, in the folders the README names (machinery.shipped);
  and its dependency on the C library the README names;
- the amd64 .deb's README, the README's part for users;
- in each build's log, every flag of dpkg-buildflags once on the program's
  compile and link lines, no hardening flag but those, and none that tunes
  it to the build machine's CPU (-march=native...);
- the amd64 build ran and passed every test of the ctest arguments
  debian/rules gives (the quick ones), as the JUnit file ctest wrote of
  them says (debian_test_results).

Each check is then given a .deb, a build log or test results made wrong in
one way, as a faulty build would make them, and must refuse it, saying so:
a check that passes it cannot fail."""
import collections
import gzip
import re
import struct

import pytest

from machinery import ROOT, debian_roots, handoffs, loop_code, readme, shipped
from machinery.debian_roots import rebuilt
from machinery.run import run

pytestmark = [pytest.mark.slow, pytest.mark.root]

ARCHITECTURES = [row["deb"] for row in debian_roots.deb_rows()]


def build_path_of(architecture):
    """The folder the build ran in, as its .buildinfo records it: the
    program must not name it."""
    buildinfo = handoffs.debian_buildinfo(architecture)
    found = re.search(r"(?m)^Build-Path: (.*)$", buildinfo.read_text()) if buildinfo else None
    return found.group(1) if found else None


def deb_failures(deb, architecture):
    """Each .deb's program and manual page, as machinery.shipped reads them:
    the same verdicts the archives get."""
    build_path = build_path_of(architecture)
    if not build_path:
        return [f"{deb.name}: no Build-Path in a .buildinfo of {handoffs.debian_build_folder(architecture)}"]
    failures, _ = shipped.deb_failures(str(deb), build_path)
    return [f"{deb.name}: {failure}" for failure in failures]


def libc_named():
    """The oldest C library the README says the .deb needs, or None."""
    return next(iter(readme.stated(str(ROOT), "libc")), [None])[0]


def libc_failures(deb):
    """The .deb depends on the C library the README names as the oldest it
    needs, as dpkg-shlibdeps read it from the program's symbols (armel and
    armhf also on libgcc-s1, which every Debian system has)."""
    libc = libc_named()
    depends = run(["dpkg-deb", "--field", deb, "Depends"], within=60, capture=True).stdout.strip()
    if f", libc6 (>= {libc}), " in f", {depends}, ":
        return []
    return [f"{deb.name}: depends on '{depends}', where the README says it needs the C library "
            f"{libc or '(none named)'} or newer"]


@pytest.mark.parametrize("architecture", ARCHITECTURES)
def test_deb_holds_the_program_and_manual_page(architecture, version):
    deb = handoffs.DIST / f"cpu-heartbeat_{version}_{architecture}.deb"
    assert deb.is_file(), f"no .deb for {architecture} in dist/: run scripts/package-debian first"
    failures = deb_failures(deb, architecture) + libc_failures(deb)
    assert not failures, "\n".join(failures)


def test_deb_carries_the_readme_for_users(deb, tmp_path):
    """Its README is the README's part for users, compressed as Debian's
    policy asks of a document of its size."""
    run(["dpkg-deb", "--extract", deb, tmp_path], within=60, capture=True)
    readme = tmp_path / "usr/share/doc/cpu-heartbeat/README.md.gz"
    assert readme.is_file(), f"{deb.name} has no /usr/share/doc/cpu-heartbeat/README.md.gz"
    failures = shipped.user_readme_failures(gzip.decompress(readme.read_bytes()).decode())
    assert not failures, "\n".join(f"{deb.name}: /usr/share/doc/cpu-heartbeat/README.md.gz: {f}" for f in failures)


# --- The build logs ------------------------------------------------------------

HARDENING = re.compile(r"^(-fstack-protector|-fstack-clash-protection|-fcf-protection|-mbranch-protection"
                       r"|-D_FORTIFY_SOURCE|-U_FORTIFY_SOURCE|-Wl,-z,(relro|now)|-z|-pie|-fPIE)")
NATIVE = re.compile(r"^-m(arch|tune|cpu)=native$")
COMPILE_LINE = re.compile(r" -c [^ ]*/heartbeat/[a-z_]+\.cpp$")


def flags_failures(architecture, log=None):
    """Every flag dpkg-buildflags gives debian/rules once on each compile
    line of the program and on its link line (which has the compile flags
    too), no hardening flag that it does not give: the project's own
    hardening stays out of the Debian build; and no flag that tunes the
    program to the build machine's CPU, which a user's may lack (the loop of
    a plain count may come out the same, so the flag, not the program,
    tells). By default the architecture's own build log."""
    log = log or handoffs.debian_build_log(architecture)
    flags = handoffs.debian_buildflags(architecture)
    if not (log.is_file() and log.stat().st_size and flags.is_file() and flags.stat().st_size):
        return [f"{architecture}: no build log {log} or flags {flags}"]
    compile_flags, link_flags = set(), set()
    for line in flags.read_text().splitlines():
        given = re.match(r'^export (CPPFLAGS|CXXFLAGS|LDFLAGS)="(.*)"$', line)
        if given:
            link_flags.update(given.group(2).split())
            if given.group(1) != "LDFLAGS":
                compile_flags.update(given.group(2).split())
    failures, lines = [], 0
    for line in log.read_text(errors="replace").splitlines():
        if COMPILE_LINE.search(line):
            what, wanted = f"compile line of {line.split()[-1]}", compile_flags
        elif re.search(r" -o heartbeat( |$)", line) and " -c " not in line:
            what, wanted = "link line", link_flags
        else:
            continue
        lines += 1
        count = collections.Counter(line.split())
        failures += [f"{architecture}: {what} has {flag} {count[flag]} times" for flag in sorted(wanted)
                     if count[flag] != 1]
        for flag in count:
            if HARDENING.match(flag) and flag not in wanted:
                failures.append(f"{architecture}: {what} has {flag}, which dpkg-buildflags does not give")
            elif NATIVE.match(flag):
                failures.append(f"{architecture}: {what} has {flag}, which tunes it to the build machine's CPU")
    if lines < 2:
        failures.append(f"{architecture}: no compile and link lines of the program in its build log")
    return failures


@pytest.mark.parametrize("architecture", ARCHITECTURES)
def test_build_log_has_every_flag_of_dpkg_buildflags_once(architecture):
    failures = flags_failures(architecture)
    assert not failures, "\n".join(failures)


def test_amd64_build_ran_the_tests_debian_rules_asks_for(tests_listed):
    """The amd64 .deb is built with its tests (the others are cross-built
    without): the JUnit file ctest wrote of them holds every test listed,
    each run once and passed, and no other."""
    failures = shipped.test_results_failures(handoffs.debian_test_results("amd64"), tests_listed)
    assert not failures, "\n".join(failures)


# --- Those checks, given wrong .debs, a wrong log and wrong results --------------


def other_man_page(version, other):
    """A manual page that states another upstream version."""
    def change(unpacked):
        page = unpacked / "usr/share/man/man1/heartbeat.1.gz"
        text = gzip.decompress(page.read_bytes()).decode()
        page.write_bytes(gzip.compress(text.replace(f'"heartbeat {version}"', f'"heartbeat {other}"').encode(),
                                       9, mtime=0))
    return change


def unstripped(unpacked):
    """The program as a build that skipped dh_strip would ship it: its debug
    file from the -dbgsym package put back (eu-unstrip)."""
    program = unpacked / "usr/bin/heartbeat"
    notes = run(["readelf", "--notes", program], within=60, capture=True).stdout
    build_id = re.search(r"Build ID: (\S+)", notes).group(1)
    dbgsym = next(handoffs.debian_build_folder("amd64").glob("cpu-heartbeat-dbgsym_*_amd64.deb"))
    symbols = unpacked.parent / f"{unpacked.name}.dbgsym"
    run(["dpkg-deb", "--extract", dbgsym, symbols], within=60, capture=True)
    debug = symbols / f"usr/lib/debug/.build-id/{build_id[:2]}/{build_id[2:]}.debug"
    run(["eu-unstrip", f"--output={program}.new", program, debug], within=60, capture=True)
    (unpacked / "usr/bin/heartbeat.new").chmod(0o755)
    (unpacked / "usr/bin/heartbeat.new").replace(program)


def search_path(build_path):
    """The program searching its build folder for libraries first."""
    def change(unpacked):
        run(["patchelf", "--force-rpath", "--set-rpath", f"{build_path}/obj-x86_64-linux-gnu",
             unpacked / "usr/bin/heartbeat"], within=60, capture=True)
    return change


def poked(what):
    """A byte of amd64's program (ELF64, little-endian) set as a linker
    option would have set it: the stack's segment executable (-z execstack:
    GNU_STACK's flags RW become RWE), or the dynamic flags marking
    relocations in its code (TEXTREL, as code that is not
    position-independent linked with -z notext gives: BIND_NOW becomes
    TEXTREL|BIND_NOW)."""
    def change(unpacked):
        program = unpacked / "usr/bin/heartbeat"
        data = bytearray(program.read_bytes())
        phoff, = struct.unpack_from("<Q", data, 0x20)
        size, count = struct.unpack_from("<HH", data, 0x36)
        headers = [phoff + i * size for i in range(count)]
        if what == "stack":
            at = next(h for h in headers if struct.unpack_from("<I", data, h)[0] == 0x6474E551)
            struct.pack_into("<I", data, at + 4, 7)
        else:
            dynamic = next(h for h in headers if struct.unpack_from("<I", data, h)[0] == 2)
            offset, = struct.unpack_from("<Q", data, dynamic + 8)
            while struct.unpack_from("<q", data, offset)[0] not in (0, 30):  # DT_NULL, DT_FLAGS
                offset += 16
            assert struct.unpack_from("<q", data, offset)[0] == 30, f"{program}: no place for textrel"
            struct.pack_into("<Q", data, offset + 8, struct.unpack_from("<Q", data, offset + 8)[0] | 0x4)
        program.write_bytes(bytes(data))
    return change


def a_pass_a_turn(unpacked):
    """The program with three of its loop's four increments made no-ops: a
    loop that counts a pass a turn, as a build that lost its layout would."""
    program = unpacked / "usr/bin/heartbeat"
    program.write_bytes(loop_code.with_a_pass_a_turn(program.read_bytes()))


def extra_example(unpacked):
    """A .deb that holds what debian/ does not install."""
    (unpacked / "usr/share/doc/cpu-heartbeat/examples/unlisted.yaml").write_text("services: {}\n")


def no_examples(unpacked):
    """A .deb that lacks the examples debian/ installs."""
    for path in sorted((unpacked / "usr/share/doc/cpu-heartbeat/examples").rglob("*"), reverse=True):
        path.rmdir() if path.is_dir() else path.unlink()
    (unpacked / "usr/share/doc/cpu-heartbeat/examples").rmdir()


# Each .deb made wrong: what is wrong, how, and the words the check must say
# of it. {upstream} is the package's upstream version, {other} the next, and
# {build_path} the folder its .buildinfo names.
WRONG_DEBS = [
    ("man", "a manual page of {other}", lambda v, o, b: other_man_page(v, o),
     "its .TH line states another version than {upstream}"),
    ("unstripped", "a program not stripped", lambda v, o, b: unstripped, "not stripped: it holds"),
    ("rpath", "a program with an RPATH of its build folder", lambda v, o, b: search_path(b),
     "has an RPATH of its own: {build_path}"),
    ("stack", "a program with an executable stack", lambda v, o, b: poked("stack"), "has an executable stack"),
    ("textrel", "a program with relocations in its code", lambda v, o, b: poked("textrel"),
     "has relocations in its code (TEXTREL)"),
    ("loop", "a program with a branch back after every pass", lambda v, o, b: a_pass_a_turn,
     "4 passes a turn, as the source asks"),
    ("extra", "a file debian/ does not install", lambda v, o, b: extra_example,
     "unlisted.yaml, which neither debian/ nor the build installs"),
    ("lacking", "no examples", lambda v, o, b: no_examples,
     "holds no /usr/share/doc/cpu-heartbeat/examples/heartbeat.yaml"),
]


@pytest.mark.parametrize("name, what, making, words", WRONG_DEBS, ids=[row[0] for row in WRONG_DEBS])
def test_deb_check_refuses(name, what, making, words, deb, version, tmp_path):
    upstream = version.rsplit("-", 1)[0]
    other = ".".join(upstream.split(".")[:-1] + [str(int(upstream.split(".")[-1]) + 1)])
    build_path = build_path_of("amd64")
    wrong = rebuilt(deb, tmp_path, name, making(upstream, other, build_path))
    failures = deb_failures(wrong, "amd64")
    words = words.format(upstream=upstream, build_path=build_path)
    assert any(words in failure for failure in failures), \
        f"let through, {what.format(other=other)}: the check did not say '{words}': {failures}"
    print(f"refused, {what.format(other=other)}: {next(f for f in failures if words in f)}")


def test_flags_check_refuses_a_compile_line_with_march_native(tmp_path):
    """The amd64 build's log with -march=native on its first compile line."""
    log = tmp_path / "native.log"
    text = handoffs.debian_build_log("amd64").read_text(errors="replace")
    log.write_text(re.sub(r"(?m) -c [^ ]*/heartbeat/[a-z_]+\.cpp$", r" -march=native\g<0>", text, count=1))
    failures = flags_failures("amd64", log)
    assert any("has -march=native, which tunes it" in failure for failure in failures), \
        f"let through, a compile line with -march=native: {failures}"
    print(f"refused, a compile line with -march=native: {failures}")


# The amd64 build's results made wrong, each in one way, as machinery.shipped
# makes them (and none at all): the name, what is wrong, and the words the
# check must say of it.
WRONG_RESULTS = [
    ("one-fewer", "a build that ran one quick test fewer", "listed, but not in the build's results"),
    ("failed", "a build with a test that failed", "failed in the build"),
    ("skipped", "a build with a test that skipped",
     "not run in the build (status notrun: SKIP_REGULAR_EXPRESSION_MATCHED)"),
    ("not-run", "a build with a test not run, its fixture failed",
     "not run in the build (status notrun: Fixture dependency failed)"),
    ("disabled", "a build with a test disabled", "not run in the build (status disabled)"),
    ("unlisted", "a build that ran a test the list does not have", "in the build's results, but not listed"),
    ("twice", "a build that ran a test twice", "2 times in the build's results"),
    ("no-process-tests", "a build whose ctest left the process tests out", "listed, but not in the build's results"),
    ("none", "a build that left no results of its tests", "no results of ctest's"),
]


@pytest.mark.parametrize("name, what, words", WRONG_RESULTS, ids=[row[0] for row in WRONG_RESULTS])
def test_build_tests_check_refuses(name, what, words, tests_listed, tmp_path):
    results = tmp_path / f"{name}.xml"
    made = shipped.wrong_results(handoffs.debian_test_results("amd64"), tests_listed)
    if name != "none":
        results.write_text(made[name])
    failures = shipped.test_results_failures(results, tests_listed)
    assert any(words in failure for failure in failures), f"let through, {what}: {failures}"
    print(f"refused, {what}: {next(f for f in failures if words in f)}")


# The C library depended on without a version, and on each side of the one
# the README names: a field dpkg-shlibdeps did not write.
WRONG_LIBC = [
    ("libc-any", "a dependency on the C library of any version", "libc6",
     "depends on 'libc6', where the README says it needs the C library"),
    ("libc-older", "a dependency on the C library 2.33", "libc6 (>= 2.33)",
     "depends on 'libc6 (>= 2.33)', where the README says"),
    ("libc-ancient", "a dependency on the C library 2.2", "libc6 (>= 2.2)",
     "depends on 'libc6 (>= 2.2)', where the README says"),
]


@pytest.mark.parametrize("name, what, depends, words", WRONG_LIBC, ids=[row[0] for row in WRONG_LIBC])
def test_libc_check_refuses(name, what, depends, words, deb, tmp_path):
    def depend(unpacked):
        control = unpacked / "DEBIAN/control"
        text = re.sub(r"(?m)^(Depends: .*)libc6 \(>= [0-9.]*\)", lambda m: m.group(1) + depends,
                      control.read_text())
        assert depends in re.search(r"(?m)^Depends: .*$", text).group(0), f"no libc6 to depend on in {control}"
        control.write_text(text)
    failures = libc_failures(rebuilt(deb, tmp_path, name, depend))
    assert any(words in failure for failure in failures), f"let through, {what}: {failures}"
    print(f"refused, {what}: {next(f for f in failures if words in f)}")
