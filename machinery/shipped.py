"""What the packages carry beside the program, and what the Debian build's
tests came to: the README for users and the documents shipped beside it,
the manual page's version, a .deb's files and program, and ctest's results
of the Debian build. The archive check and scripts/check-debian take their
verdicts from here, so each is decided once.

As a command, for scripts/check-debian:

    python3 -m machinery.shipped deb=BUILD-PATH DEB...
                                    # each .deb's program and manual page
    python3 -m machinery.shipped user-readme README
                                    # the README's part for users
    python3 -m machinery.shipped tests=LISTING RESULTS...
                                    # each JUnit file of ctest's holds the
                                    # tests of LISTING (ctest
                                    # --show-only=json-v1), each run once
                                    # and passed
    python3 -m machinery.shipped wrong-results LISTING RESULTS FOLDER
                                    # RESULTS made wrong, a file each in
                                    # FOLDER, for the checks' own tests

prints what it found, a line a file, and exits non-zero on any failure.
"""
import gzip
import io
import json
import os
import re
import subprocess
import sys
import tarfile
import tempfile
from xml.etree import ElementTree

from machinery import ROOT
from machinery.binaries import baseline_command, carried_failures, dynamic_hardening
from machinery.loop_code import loop_failures
from machinery.program import first_lines_failures
from machinery.run import DEADLINE, run
from machinery.readme import matches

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

SOURCE = ROOT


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
    for (named,) in matches(readme, "package-paths"):
        if named not in folders and named not in expected:
            failures.append(f"the README names {named} for the package, where it puts nothing")
    return failures


def deb_listing(package):
    """The paths of a .deb's files (not its folders), as dpkg would install them."""
    # In bytes, which run() does not give: a tar stream.
    listed = subprocess.run(["dpkg-deb", "--fsys-tarfile", package], capture_output=True, timeout=DEADLINE,
                            check=True)
    with tarfile.open(fileobj=io.BytesIO(listed.stdout)) as archive:
        return [member.name.lstrip(".") for member in archive.getmembers() if not member.isdir()]


def deb_failures(package, build_path):
    """What a .deb ships, unpacked as dpkg does: its program, hardened and
    carrying nothing of its build (build_path is the folder its .buildinfo
    names), that writes its first lines on its architecture's oldest CPU;
    and its manual page, of the package's upstream version. Failures, one
    a string, and what was found."""
    field = run(["dpkg-deb", "--field", package, "Version"], check=False, capture=True)
    if field.returncode != 0:
        return [f"dpkg-deb cannot read it: {field.stderr.strip()}"], None
    # The Debian revision and any epoch are the package's, not the program's.
    upstream = field.stdout.strip().split(":", 1)[-1].rsplit("-", 1)[0]
    with tempfile.TemporaryDirectory(prefix="heartbeat-deb-") as root:
        unpacked = run(["dpkg-deb", "--extract", package, root], check=False, capture=True)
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
                     for failure in first_lines_failures(baseline, "linux", True)]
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


def _said(path, failures, found):
    """A file's verdict, a line: what was found, or every failure."""
    if failures:
        print(f"{path}: " + "; ".join(failures), file=sys.stderr)
    else:
        print(f"{path}: {found}")
    return bool(failures)


def main(argv):
    what, paths = (argv[0], argv[1:]) if argv else ("", [])
    if what == "wrong-results" and len(paths) == 3:
        listing, results, folder = paths
        with open(listing, encoding="utf-8") as file:
            listed = listed_tests(json.load(file))
        for name, text in wrong_results(results, listed).items():
            with open(os.path.join(folder, f"{name}.xml"), "w", encoding="utf-8") as file:
                file.write(text)
        return 0
    failed = 0
    if what.startswith("tests=") and paths:
        with open(what.split("=", 1)[1], encoding="utf-8") as file:
            listed = listed_tests(json.load(file))
        for path in paths:
            failed += _said(path, test_results_failures(path, listed),
                            f"the {len(listed)} tests listed ran once each and passed")
    elif what == "user-readme" and paths:
        for path in paths:
            with open(path, "rb") as file:
                data = file.read()
            text = (gzip.decompress(data) if path.endswith(".gz") else data).decode()
            failed += _said(path, user_readme_failures(text), "the README's part for users")
    elif what.startswith("deb=") and paths:
        for path in paths:
            failed += _said(path, *deb_failures(path, what.split("=", 1)[1]))
    else:
        sys.exit(__doc__.split("\n\n")[-2].rstrip())
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
