"""A new version is one edit: project()'s VERSION in CMakeLists.txt, with
the entry Debian's tools need in debian/changelog and the README's names of
the release files, each of which a check holds to it. In a copy of the
sources, the version is bumped; a configure and the install of the files
the packages carry beside the program then give what ships (the archive's
files, the manual page, the Kubernetes example, the Windows program's
manifest and version information, the archive's name) and the image the
checks expect (scripts/lib.sh's project_version). Every one of them that
named the old version names the new one, and none names the old; lib.sh
reads the version CMake does; and the checks of what ships pass for it:
release_names.py, check_kubernetes.py, the manual page's footer, and
debian/changelog's entry (lib.sh's version_failures). Then the same bump
with a copy left behind, each of which it must refuse.

    one_version.py SOURCE [--cmake CMAKE] [--compiler CXX]
    one_version.py --bump TREE   # bumps TREE itself to the next version and prints it
                                 # (check-debian's upgrade, scripts/debian/service.sh)

Prints a line a case and exits non-zero on any failure.
"""
import argparse
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile

import shipped_facts
from checks import check, summary

IMAGE = "cpu-heartbeat"


def run(command, cwd, **options):
    return subprocess.run(command, cwd=cwd, capture_output=True, text=True, **options)


def lib(tree, line):
    """A line of bash with scripts/lib.sh sourced, in the tree: its output."""
    done = run(["bash", "-c", f". scripts/lib.sh && {line}"], tree)
    return done.returncode, (done.stdout + done.stderr).strip()


def names(text, version):
    """Whether a text names the version: as written (1.2.3), or as Windows'
    version information writes it (1,2,3)."""
    return any(re.search(rf"(?<![0-9.,]){re.escape(form)}(?![0-9])", text)
               for form in (version, version.replace(".", ",")))


def shipped(tree, work, options):
    """What ships from the tree, by a configure and the install of the
    packages' files: a map from each file's (or name's) place to its text."""
    build, stage = os.path.join(work, "build"), os.path.join(work, "stage")
    configure = [options.cmake, "-S", tree, "-B", build, "-DBUILD_TESTING=OFF", "-DHEARTBEAT_ARCHIVES=ON"]
    for step in (configure + ([f"-DCMAKE_CXX_COMPILER={options.compiler}"] if options.compiler else []),
                 [options.cmake, "--install", build, "--component", "docs", "--prefix", stage]):
        done = run(step, work)
        if done.returncode:
            raise RuntimeError(f"{' '.join(step[:2])} failed: {(done.stdout + done.stderr)[-2000:]}")
    files = {}
    for folder, _, found in os.walk(stage):
        for name in found:
            path = os.path.join(folder, name)
            with open(path, encoding="utf-8", errors="replace") as file:
                files[os.path.relpath(path, stage)] = file.read()
    # Made from the version but not installed here: the Windows program's
    # manifest and version information, built into it.
    for name in sorted(os.listdir(build)):
        if os.path.isfile(os.path.join(tree, "packaging", name + ".in")):
            with open(os.path.join(build, name), encoding="utf-8") as file:
                files[name] = file.read()
    with open(os.path.join(build, "CPackConfig.cmake"), encoding="utf-8") as file:
        cpack = file.read()
    files["the archive's name"] = re.search(r'set\(CPACK_PACKAGE_FILE_NAME "([^"]*)"\)', cpack).group(1)
    status, version = lib(tree, "project_version")
    files["the image the checks run"] = f"{IMAGE}:{version}" if status == 0 else f"no version: {version}"
    if version != re.search(r'set\(CPACK_PACKAGE_VERSION "([^"]*)"\)', cpack).group(1):
        files["the image the checks run"] += ", not CMake's version"
    return files


def bump(tree, old, new, one_line=False):
    """The edits of a new version: project()'s VERSION (or the whole call
    laid out on one line), the changelog's entry, and the README's names of
    the release files."""
    path = os.path.join(tree, "CMakeLists.txt")
    with open(path, encoding="utf-8") as file:
        text = file.read()
    call = re.search(r"^project\([^)]*\)", text, re.MULTILINE)
    edited = call.group().replace(f"VERSION {old}", f"VERSION {new}")
    if one_line:
        edited = " ".join(edited.split())
    with open(path, "w", encoding="utf-8") as file:
        file.write(text[:call.start()] + edited + text[call.end():])
    changelog(tree, new)
    # The README and the documents shipped beside it name the release files.
    for name in ["README.md"] + [f"docs/{doc}.md" for doc in shipped_facts.USER_DOCS]:
        path = os.path.join(tree, name)
        with open(path, encoding="utf-8") as file:
            text = file.read()
        with open(path, "w", encoding="utf-8") as file:
            file.write(re.sub(rf"(?<![0-9.]){re.escape(old)}(?![0-9])", new, text))


def changelog(tree, version):
    path = os.path.join(tree, "debian", "changelog")
    with open(path, encoding="utf-8") as file:
        text = file.read()
    maintainer = re.search(r"^ -- (.*?>)", text, re.MULTILINE).group(1)
    entry = (f"cpu-heartbeat ({version}-1) unstable; urgency=medium\n\n  * New release.\n\n"
             f" -- {maintainer}  Mon, 04 Jan 2027 00:00:00 +0000\n\n")
    with open(path, "w", encoding="utf-8") as file:
        file.write(entry + text)


def replace(tree, name, old, new):
    path = os.path.join(tree, name)
    with open(path, encoding="utf-8") as file:
        text = file.read()
    if old not in text:
        raise RuntimeError(f"{name} has no {old!r} to plant a fault at")
    with open(path, "w", encoding="utf-8") as file:
        file.write(text.replace(old, new))


def failures(work, tree, before, after, old, new):
    """What is wrong with the bump: a list of strings."""
    said = []
    for place, text in sorted(after.items()):
        if names(text, old):
            said.append(f"{place} still names version {old}")
        elif names(before.get(place, ""), old) and not names(text, new):
            said.append(f"{place} named version {old} and does not name {new}")
    for place in sorted(set(before) - set(after)):
        said.append(f"{place} is no longer made")
    if after["the image the checks run"] != f"{IMAGE}:{new}":
        said.append(f"the image the checks run (scripts/lib.sh's project_version) is {after['the image the checks run']}")
    status, wrong = lib(tree, "version_failures")
    if status:
        said.append(f"version_failures: {wrong}")
    status, debian = lib(tree, "debian_version")
    done = run([sys.executable, "-B", "tests/shipped/release_names.py", "--refuses-wrong-names", "README.md", new,
                debian], tree)
    if done.returncode:
        said.append("release_names.py: " + "; ".join(line for line in done.stdout.splitlines()
                                                     if line.startswith("FAILED")))
    page = after.get(os.path.join("share", "man", "man1", "heartbeat.1"), "")
    said += ["the manual page " + line for line in shipped_facts.man_page_version_failures(page, new)]
    # As check-image runs it: the image of the one version, the example as shipped.
    example = os.path.join(work, "stage", "share", "doc", "heartbeat", "heartbeat.yaml")
    done = run([sys.executable, "-B", "tests/shipped/check_kubernetes.py", "--image",
                after["the image the checks run"], example], tree)
    if done.returncode:
        said.append("check_kubernetes.py: " + "; ".join(line for line in (done.stdout + done.stderr).splitlines()
                                                        if line.startswith("FAILED") or "Error" in line))
    return said


def left_behind(name):
    """A fault: the file as it was before the bump."""
    return lambda source, tree, old: shutil.copy(os.path.join(source, name), os.path.join(tree, name))


def written(name, text, by_hand):
    """A fault: a file that writes the old version where it is made from it."""
    return lambda source, tree, old: replace(tree, name, text, by_hand.replace("OLD", old))


def shipped_by_hand(source, tree, old):
    """A fault: one more example shipped, written with the version."""
    with open(os.path.join(tree, "packaging", "swarm.yaml"), "w", encoding="utf-8") as file:
        file.write(f"services:\n  heartbeat:\n    image: {IMAGE}:{old}\n")
    with open(os.path.join(tree, "cmake", "versioned_files.cmake"), "a", encoding="utf-8") as file:
        file.write("install(FILES packaging/swarm.yaml DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT docs)\n")


# The bumps: (what, project() laid out on one line, the fault planted after
# the bump, what the check must say (OLD the old version); None for a bump
# it must pass).
CASES = [
    ("the version bumped in project()", False, None, None),
    ("the version bumped, project() on one line", True, None, None),
    ("the Kubernetes example naming the version itself", False,
     written("packaging/kubernetes/heartbeat.yaml.in", "cpu-heartbeat:@PROJECT_VERSION@", "cpu-heartbeat:OLD"),
     r"heartbeat\.yaml still names version .*check_kubernetes\.py: FAILED"),
    ("the manual page naming the version itself", False,
     written("docs/heartbeat.1.in", '"heartbeat @PROJECT_VERSION@"', '"heartbeat OLD"'),
     r"man1/heartbeat\.1 still names .*the manual page its \.TH line states another version"),
    ("a file shipped as written, naming the version", False, shipped_by_hand, r"swarm\.yaml still names version"),
    ("debian/changelog without the new version's entry", False, left_behind("debian/changelog"),
     r"version_failures: debian/changelog's newest entry is 'OLD-1'"),
    ("the README naming the old version's files", False, left_behind("README.md"),
     r"README\.md still names version .*release_names\.py: FAILED"),
]


def one_case(source, before, old, new, case, options):
    what, one_line, fault, expected = case
    with tempfile.TemporaryDirectory(prefix="heartbeat-one-version-") as work:
        tree = os.path.join(work, "tree")
        shutil.copytree(source, tree)
        bump(tree, old, new, one_line)
        if fault:
            fault(source, tree, old)
        try:
            said = failures(work, tree, before, shipped(tree, work, options), old, new)
        except RuntimeError as error:
            said = [str(error)]
    if expected is None:
        return not said, f"{what}: every shipped file that named {old} names {new}, and the checks pass" if not said \
            else f"{what}: {'; '.join(said)}"
    pattern = expected.replace("OLD", re.escape(old))
    refused = re.search(pattern, " ".join(said))
    return bool(refused), (f"{what}: refused: {'; '.join(said)}" if refused
                           else f"{what}: not refused for /{pattern}/, it said {said}")


def next_version(version):
    return re.sub(r"\d+$", lambda m: str(int(m.group()) + 1), version)


def main(arguments):
    parser = argparse.ArgumentParser(usage=__doc__.split("\n\n")[1].strip())
    parser.add_argument("source")
    parser.add_argument("--cmake", default="cmake")
    parser.add_argument("--compiler")
    parser.add_argument("--bump", action="store_true")
    options = parser.parse_args(arguments)
    if options.bump:
        status, old = lib(options.source, "project_version")
        if status or not old:
            sys.exit(f"no version: {old}")
        bump(options.source, old, next_version(old))
        print(next_version(old))
        return 0
    with tempfile.TemporaryDirectory(prefix="heartbeat-one-version-") as work:
        # The sources as git holds them (no build folders), from the clone.
        source = os.path.join(work, "source")
        listed = run(["git", "ls-files", "-z"], options.source)
        if listed.returncode:
            sys.exit(f"git ls-files in {options.source}: {listed.stderr}")
        for name in listed.stdout.split("\0"):
            if name and os.path.isfile(os.path.join(options.source, name)):
                os.makedirs(os.path.dirname(os.path.join(source, name)), exist_ok=True)
                shutil.copy2(os.path.join(options.source, name), os.path.join(source, name))
        status, old = lib(source, "project_version")
        if status or not old:
            sys.exit(f"no version: {old}")
        new = next_version(old)
        os.makedirs(os.path.join(work, "unbumped"))
        before = shipped(source, os.path.join(work, "unbumped"), options)
        named = sorted(place for place, text in before.items() if names(text, old))
        print(f"version {old}, bumped to {new}; named by {', '.join(named)}")
        with concurrent.futures.ThreadPoolExecutor(len(CASES)) as pool:
            results = list(pool.map(lambda case: one_case(source, before, old, new, case, options), CASES))
    for passed, line in results:
        check(passed, line)
    return summary("one version")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
