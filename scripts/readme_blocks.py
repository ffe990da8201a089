#!/usr/bin/env python3
"""The one reader of the README's code blocks that the suite runs or checks:
each names its tests on its fence, after the language word (```sh
tested-by=check-debian, or tested-by=A,B); a block without the mark is not
tried.

    readme_blocks.py README.md NAME [--block N]  # NAME's blocks' lines, or its Nth block's
    readme_blocks.py --check README.md           # every mark known, every name marked

README.md may be -, standard input. A mark of a test not in TESTS, or a test
with no block, fails, so that a block cannot silently leave its test.
"""
import re
import sys
from collections import namedtuple

# The tests and scripts that read README blocks, by their ctest or file names.
TESTS = ("readme_posix_examples", "readme_cmd_examples", "readme_windows_lines",
         "check-fresh-machine", "check-debian", "package-debian", "check-image")

Block = namedtuple("Block", "language names lines")


class Unmarked(SystemExit):
    """A README that does not mark its blocks as the tests need; uncaught,
    it ends the program with its message and status 1."""


def all_blocks(text):
    """Every code block, in order."""
    blocks = []
    for fence in re.finditer(r"(?m)^```(.*)\n((?:.*\n)*?)```$", text):
        words = fence.group(1).split()
        language = words.pop(0) if words and "=" not in words[0] else ""
        names = [name for word in words for name in word[len("tested-by="):].split(",") if name]
        wrong = [word for word in words if not word.startswith("tested-by=")] + [n for n in names if n not in TESTS]
        if wrong:
            raise Unmarked(f"README.md line {text.count(chr(10), 0, fence.start()) + 1}: the fence's {wrong[0]!r} "
                           f"is neither its language nor tested-by= one of {', '.join(TESTS)}")
        blocks.append(Block(language, names, fence.group(2).splitlines()))
    return blocks


def blocks(text, name):
    """The blocks marked for the test name, in order: at least one."""
    found = [block for block in all_blocks(text) if name in block.names]
    if name not in TESTS or not found:
        raise Unmarked(f"README.md marks no block tested-by={name} (tests: {', '.join(TESTS)})")
    return found


def lines(text, name):
    return [line for block in blocks(text, name) for line in block.lines]


def check(text):
    """What is wrong with the marks, as a list."""
    try:
        marked = {name for block in all_blocks(text) for name in block.names}
    except Unmarked as problem:
        return [str(problem)]
    return [f"README.md marks no block tested-by={name}" for name in TESTS if name not in marked]


def main(arguments):
    if len(arguments) == 2 and arguments[0] == "--check":
        text = open(arguments[1], encoding="utf-8").read()
        problems = check(text)
        # The check itself must fail a README that has lost a mark.
        problems += [f"the check passes a README with no mark {name}" for name in TESTS if not problems and not check(
            re.sub(rf"(?m)^(```.*[=,]){re.escape(name)}(?=[,\s]|$)", r"\1", text))]
        print("\n".join(f"FAILED: {problem}" for problem in problems) or f"ok: {', '.join(TESTS)} mark their blocks")
        return 1 if problems else 0
    if len(arguments) not in (2, 4) or arguments[2:3] not in ([], ["--block"]):
        sys.exit(__doc__.split("\n\n")[1])
    path, name = arguments[:2]
    found = blocks(open(0 if path == "-" else path, encoding="utf-8").read(), name)
    if len(arguments) == 4:
        if not arguments[3].isdigit() or not 1 <= int(arguments[3]) <= len(found):
            raise Unmarked(f"README.md marks {len(found)} blocks tested-by={name}, not {arguments[3]}")
        found = [found[int(arguments[3]) - 1]]
    print("\n".join(line for block in found for line in block.lines))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
