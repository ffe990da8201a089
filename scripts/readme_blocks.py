#!/usr/bin/env python3
"""The README's code blocks that the suite runs or checks, found by the mark
on their fence: the language word, then the tests that take the block,

    ```sh tested-by=check-debian
    ```bat tested-by=readme_cmd_examples,readme_windows_lines

A block without the mark is only documentation. This is the one reader of
those blocks: the tests in Python import it, the scripts run it.

    readme_blocks.py README.md NAME            # the lines of NAME's blocks, in order
    readme_blocks.py README.md NAME --block N  # those of its Nth block alone (from 1)
    readme_blocks.py --check README.md         # every mark known, every name marked

README.md may be - (standard input). It fails, saying why, when no block is
marked for NAME, or a fence holds a word other than its language and its
mark, or a mark names a test that TESTS does not know: a block that has
lost its mark, or whose mark is misspelt, is not quietly left untested.
"""
import re
import sys
from collections import namedtuple

# Each test or script that runs or checks README blocks, by its own name.
TESTS = ("readme_posix_examples", "readme_cmd_examples", "readme_windows_lines",
         "check-fresh-machine", "check-debian", "package-debian")

Block = namedtuple("Block", "language names lines")


class Unmarked(Exception):
    pass


def all_blocks(text):
    """Every code block, as a Block, in order."""
    blocks, block = [], None
    for number, line in enumerate(text.splitlines(), 1):
        fence = re.fullmatch(r"```(.*)", line)
        if block is None and fence:
            words = fence.group(1).split()
            language = words.pop(0) if words and "=" not in words[0] else ""
            names = []
            for word in words:
                if not word.startswith("tested-by="):
                    raise Unmarked(f"line {number}: a fence holds {word!r}; it takes a language word and "
                                   "tested-by=NAME,...")
                names += word[len("tested-by="):].split(",")
            for name in names:
                if name not in TESTS:
                    raise Unmarked(f"line {number}: tested-by={name} names no test that reads README blocks "
                                   f"({', '.join(TESTS)})")
            block = Block(language, names, [])
        elif block is not None and line == "```":
            blocks.append(block)
            block = None
        elif block is not None:
            block.lines.append(line)
    return blocks


def blocks(text, name):
    """The blocks marked for the test name, in order; at least one."""
    if name not in TESTS:
        raise Unmarked(f"no test {name!r} reads README blocks: {', '.join(TESTS)} do")
    found = [block for block in all_blocks(text) if name in block.names]
    if not found:
        raise Unmarked(f"README.md marks no block tested-by={name}")
    return found


def lines(text, name):
    return [line for block in blocks(text, name) for line in block.lines]


def check(text):
    """Every mark names a known test and every known test has a block: what
    is wrong, as a list."""
    try:
        marked = {name for block in all_blocks(text) for name in block.names}
    except Unmarked as problem:
        return [str(problem)]
    return [f"README.md marks no block tested-by={name}" for name in TESTS if name not in marked]


def remarked(text, name, new=None):
    """The text with the mark name taken off every fence, or changed to new."""
    def fence(match):
        names = [new if old == name else old for old in match.group(2).split(",")]
        names = [kept for kept in names if kept]
        return match.group(1) + (" tested-by=" + ",".join(names) if names else "")
    return re.sub(r"(?m)^(```\S*) tested-by=(\S+)$", fence, text)


def main(arguments):
    if arguments[:1] == ["--check"] and len(arguments) == 2:
        with open(arguments[1], encoding="utf-8") as file:
            text = file.read()
        problems = check(text)
        # The check must fail a README whose mark is gone or misspelt.
        for name in TESTS if not problems else ():
            for wrong in (None, name + "s"):
                if not check(remarked(text, name, wrong)):
                    problems.append(f"the check passes a README whose mark {name} is {wrong or 'gone'}")
        for problem in problems:
            print(f"FAILED: {problem}")
        if not problems:
            print(f"ok: every mark names one of {', '.join(TESTS)}, and each has its blocks")
        return 1 if problems else 0
    if len(arguments) == 4 and arguments[2] == "--block" and arguments[3].isdigit():
        arguments, number = arguments[:2], int(arguments[3])
    elif len(arguments) == 2:
        number = None
    else:
        print("usage: readme_blocks.py README.md NAME [--block N] | --check README.md", file=sys.stderr)
        return 2
    path, name = arguments
    with open(0 if path == "-" else path, encoding="utf-8") as file:
        text = file.read()
    try:
        found = blocks(text, name)
        if number is not None:
            if not 1 <= number <= len(found):
                raise Unmarked(f"README.md marks {len(found)} blocks tested-by={name}, not {number}")
            found = found[number - 1:number]
    except Unmarked as problem:
        print(f"readme_blocks.py: {problem}", file=sys.stderr)
        return 1
    for block in found:
        print("\n".join(block.lines))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
