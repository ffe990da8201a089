"""The counting loop as the compiler laid it out, read from a program's
machine code with its toolchain's objdump: stripped or not, ELF or PE, for
every CPU the program is built for.

How fast the loop counts is a measurement (scripts/bench), and on some CPUs
a counter kept in memory counts as fast as one in a register, so speed
cannot tell them apart there. The code can, on every CPU:

- the counter stays in a register between increments: the loop adds one to
  a register, and stores nothing to memory on its way round;
- the passes are laid out as the source asks (`#pragma GCC unroll N` in
  heartbeat/heartbeat.hpp): N increments, each with its own compare, before
  the branch back, since a taken branch after every pass slows some cores;
- on x86, where the build asks the assembler to keep branches within 32-byte
  boundaries, no branch of the loop, nor a compare fused with it, crosses or
  ends on one: some Intel cores run such a branch from their legacy decoder,
  slowly, and only the code shows the layout held.

The loop is found without symbols: it is the small loop that ends in a
branch back, calls nothing, stores nothing, and adds one to a single
register. A counter in memory leaves no such loop; a lost layout leaves one
with a single increment. loop_failures chooses the objdump, and the family
of ISAS that reads its code, by the row of targets.tsv the program's header
is for: its triplet and its isa. A new instruction set with a family of its
own is a new entry of ISAS.

    python3 -m machinery.loop_code PROGRAM...
                     # each program's counting loop (scripts/bench)
    python3 -m machinery.loop_code --a-pass-a-turn PROGRAM...
                     # makes each x86 program's loop wrong, in place, for
                     # the checks' own tests
"""
import re
import sys
from dataclasses import dataclass

from machinery import ROOT
from machinery.binaries import target_of
from machinery.run import Failure, run

HEADER = ROOT / "heartbeat" / "heartbeat.hpp"


def passes_asked(header=HEADER):
    """The passes a turn of the loop that the source asks for."""
    with open(header, encoding="utf-8") as file:
        found = re.findall(r"^\s*#pragma GCC unroll (\d+)\s*$", file.read(), re.M)
    # Fewer than two would be no layout at all: a loop with a branch back
    # after every pass, which some cores run at well under one pass a cycle,
    # and which the C library's own counting loops look like.
    if len(found) != 1 or int(found[0]) < 2:
        raise Failure(f"{header}: '#pragma GCC unroll' lines {found}, not one asking for two passes a turn or more")
    return int(found[0])


@dataclass(frozen=True)
class Isa:
    """How objdump writes one family of instruction sets: what follows an
    instruction as a comment; an increment of a register by one and a copy
    of a register (groups `d`, the register written, and `s`, the one read:
    a compiler may pass the counter between registers on its way round); a
    store; a call; a branch; and whether the instruction after a branch runs
    with it (its delay slot)."""
    comment: str
    increment: str
    move: str
    store: str
    call: str
    branch: str
    delay_slot: bool = False
    # Prefixes that pad an instruction and change nothing of what it does.
    padding: str = r"^$"
    # The boundary no branch may cross or end on, and the instructions a
    # core fuses with the branch after them; 0 where the build asks for none.
    branch_boundary: int = 0
    fused: str = r"^$"


def _operands(*names):
    return ", ?".join(rf"(?P<{name}>[%$]?\w+)" for name in names)


CONDITIONS = r"(?:eq|ne|lt|ge|gt|le|hi|ls|cc|cs|mi|pl)"
# Each family by the name targets.tsv's isa column gives it.
ISAS = {
    # AT&T syntax: the destination last; a memory operand has parentheses
    # (a counter in memory is `addl $0x1,0xc(%rsp)`: no increment of a
    # register, and a store).
    "x86": Isa(comment="#",
                increment=r"^(?:add[lwq]?\s+\$0x1,|inc[lwq]?\s+|sub[lwq]?\s+\$0xffffffff,)(?P<d>%\w+)$"
                          r"|^lea[lq]?\s+0x1\((?P<s>%\w+)\),(?P<d2>%\w+)$",
                move=r"^mov[lq]?\s+(?P<s>%\w+),(?P<d>%\w+)$",
                store=r"^push|^(?!nop|lea|cmp|test|j|prefetch)\w+\s+(?:[^,]*,)*[^,]*\(", call=r"^call",
                branch=r"^j\w*\s",
                # The assembler pads branches off 32-byte boundaries with
                # segment prefixes that x86-64 ignores.
                padding=r"^(?:(?:cs|ds|ss|es|data16|addr32) )+",
                # -mbranches-within-32B-boundaries (CMakeLists.txt): the
                # assembler pads jumps and the compares and tests fused with
                # them.
                branch_boundary=32, fused=r"^(?:cmp|test)[bwlq]?\s+[^(]*$"),
    "aarch64": Isa(comment="//", increment=rf"^adds?\s+{_operands('d', 's')}, #0?x?1$",
                   move=rf"^mov\s+{_operands('d', 's')}$", store=r"^st", call=r"^blr?\s",
                   branch=r"^(?:b(?:\.\w+)?|cbn?z|tbn?z)\s"),
    # ARM and Thumb: conditional increments (addne) are passes too, and
    # Thumb's two-operand form adds to its one register.
    "arm": Isa(comment="@", increment=rf"^adds?{CONDITIONS}?(?:\.[nw])?\s+(?P<d>\w+)(?:, (?P<s>\w+))?, #1$",
               move=rf"^movs?{CONDITIONS}?(?:\.[nw])?\s+{_operands('d', 's')}$", store=r"^(?:st|push)",
               call=r"^blx?\s", branch=rf"^b{CONDITIONS}?(?:\.[nw])?\s|^cbn?z\s"),
    "powerpc": Isa(comment="#", increment=rf"^addi\s+{_operands('d', 's')},1$", move=rf"^mr\s+{_operands('d', 's')}$",
                   store=r"^st", call=r"^bl\s", branch=r"^b(?:eq|ne|lt|ge|gt|le|dnz)?[+-]?\s|^b\s"),
    "s390": Isa(comment="#", increment=r"^a[g]?hi\s+(?P<d>%r\d+),1$", move=rf"^l[g]?r\s+{_operands('d', 's')}$",
                store=r"^(?:st|mv)", call=r"^(?:brasl|basr)\s", branch=r"^(?:j\w*|br[ca]\w*)\s"),
    "mips": Isa(comment="#", increment=rf"^d?addiu?\s+{_operands('d', 's')},1$", move=rf"^move\s+{_operands('d', 's')}$",
                store=r"^s[bhwd]c?\d?\s", call=r"^(?:jalr?|bal)\s", branch=r"^(?:b\w*|j)\s", delay_slot=True),
    "riscv": Isa(comment="#", increment=rf"^addi?w?\s+{_operands('d', 's')},1$", move=rf"^mv\s+{_operands('d', 's')}$",
                 store=r"^(?:c\.)?f?s[bhwd]\s", call=r"^(?:jal|jalr|call)\s", branch=r"^(?:b\w*|j)\s"),
}
INSTRUCTION = re.compile(r"^\s*([0-9a-f]+):\s+(.*?)\s*$")
TARGET = re.compile(r"(?:^|[\s,])(?:0x)?([0-9a-f]+)$")


def disassembly(program, objdump, family):
    """The family's entry of ISAS, and the program's instructions as
    (address, text) in address order, the text with objdump's comment cut
    off."""
    if family not in ISAS:
        raise ValueError(f"no reading of {family} code here (loop_code.ISAS has {', '.join(ISAS)})")
    isa = ISAS[family]
    header = run([objdump, "-f", program], check=False, capture=True, within=60)
    if header.returncode != 0 or "architecture: " not in header.stdout:
        raise ValueError(f"{objdump} -f cannot read it: {(header.stderr or header.stdout).strip()[:300]}")
    options = []
    start = re.search(r"start address (?:0x)?([0-9a-f]+)", header.stdout)
    if family == "arm" and start and int(start.group(1), 16) & 1:
        # A stripped program keeps no marks of which code is Thumb; one whose
        # entry is Thumb (the odd address) is Thumb throughout.
        options = ["-M", "force-thumb"]
    listing = run([objdump, "-d", "--no-show-raw-insn", *options, program], check=False, capture=True, within=300)
    if listing.returncode != 0:
        raise ValueError(f"{objdump} -d failed: {listing.stderr.strip()[:300]}")
    instructions = []
    for line in listing.stdout.splitlines():
        matched = INSTRUCTION.match(line)
        if matched:
            # objdump's name of a branch's target (<abort@plt+0x70>) first:
            # it may hold the comment's character.
            text = re.sub(r"\s*<[^>]*>", "", matched.group(2))
            text = re.sub(r"\s+", " ", text.split(isa.comment)[0].strip())
            text = re.sub(isa.padding, "", text)
            # Operands apart at the commas between them alone: those within
            # an address or a register list become ';'.
            text = re.sub(r"[(\[{][^)\]}]*[)\]}]", lambda group: group.group(0).replace(",", ";"), text)
            instructions.append((int(matched.group(1), 16), text))
    return isa, instructions


@dataclass
class Loop:
    start: int
    end: int
    registers: tuple
    increments: int
    # The branches (a fused compare with its branch) that cross or end on
    # the ISA's branch boundary, as (first address, address after).
    misplaced: tuple = ()


def misplaced_branches(isa, instructions, first, last):
    """The branches of instructions[first:last + 1], each with the compare
    fused with it, that cross or end on the ISA's branch boundary: a span
    from its first byte to the address after it with a boundary inside it
    or at its end."""
    if not isa.branch_boundary:
        return ()
    found = []
    for index in range(first, last + 1):
        if not re.match(isa.branch, instructions[index][1]) or index + 1 >= len(instructions):
            continue
        begins = index - 1 if index > first and re.match(isa.fused, instructions[index - 1][1]) else index
        start, after = instructions[begins][0], instructions[index + 1][0]
        if start // isa.branch_boundary != (after - 1) // isa.branch_boundary or after % isa.branch_boundary == 0:
            found.append((start, after))
    return tuple(found)


def _registers(matched):
    """The registers an increment or a copy writes and reads."""
    found = matched.groupdict()
    written = found.get("d") or found.get("d2")
    return written, found.get("s") or written


def counting_loops(isa, instructions):
    """Every innermost loop that counts in registers: a branch back over at
    most 64 instructions with none inside, whose body calls nothing, stores
    nothing, and adds one to one counter, however the compiler passes it
    from register to register (its increments counted)."""
    loops = []
    branches_back = []
    for index, (address, text) in enumerate(instructions):
        if not re.match(isa.branch, text) or re.match(isa.call, text):
            continue
        target = TARGET.search(text)
        if target and int(target.group(1), 16) <= address:
            branches_back.append((index, int(target.group(1), 16)))
    ends = {index for index, _ in branches_back}
    for index, start in branches_back:
        first = index
        while first > 0 and instructions[first - 1][0] >= start:
            first -= 1
        if instructions[first][0] != start or index - first > 64 or ends & set(range(first, index)):
            continue
        body = instructions[first:index + 1 + (1 if isa.delay_slot else 0)]
        if any(re.match(isa.call, text) or re.match(isa.store, text) for _, text in body):
            continue
        counter, increments, one_counter = set(), 0, True
        for _, text in body:
            increment, move = re.match(isa.increment, text), re.match(isa.move, text)
            if increment:
                written, read = _registers(increment)
                one_counter = one_counter and (not counter or read in counter)
                counter |= {written, read}
                increments += 1
            elif move and _registers(move)[1] in counter:
                counter.add(_registers(move)[0])
        if increments and one_counter:
            loops.append(Loop(start, instructions[index][0], tuple(sorted(counter)), increments,
                              misplaced_branches(isa, instructions, first, index)))
    return loops


def code_failures(program, objdump, family, passes=None):
    """What is wrong with the program's counting loop: empty when it keeps
    the counter in a register and lays out the passes the source asks for.
    Failures, one a string; and what was found, as a line."""
    passes = passes_asked() if passes is None else passes
    try:
        isa, instructions = disassembly(program, objdump, family)
    except (OSError, ValueError) as error:
        return [f"its code cannot be read: {error}"], ""
    loops = counting_loops(isa, instructions)
    laid_out = [loop for loop in loops if loop.increments == passes]
    if laid_out:
        loop = laid_out[0]
        found = (f"the loop at {loop.start:#x}-{loop.end:#x} keeps the counter in {', '.join(loop.registers)}, "
                 f"{passes} passes a turn")
        if loop.misplaced:
            spans = ", ".join(f"{start:#x}-{after - 1:#x}" for start, after in loop.misplaced)
            return [f"{found}, but its branches at {spans} cross or end on a {isa.branch_boundary}-byte boundary, "
                    f"which the build asks the assembler to keep them within"], ""
        return [], found + (f", its branches within {isa.branch_boundary}-byte boundaries" if isa.branch_boundary
                            else "")
    turns = ", ".join(map(str, sorted({loop.increments for loop in loops}))) or "none"
    return [f"no loop keeps its counter in a register with {passes} passes a turn, as the source asks (the loops "
            f"that count in a register make {turns} a turn): the count goes through memory, or its passes are not "
            "laid out"], ""


def loop_failures(program):
    """The counting loop, read from the program's machine code with the
    toolchain's objdump of the row of targets.tsv it is for: the counter in
    a register, the passes laid out as the source asks. Failures, and what
    was found."""
    row = target_of(program)
    if row is None:
        return ["no toolchain of targets.tsv reads its code"], ""
    return code_failures(program, f"{row['triplet']}-objdump", row["isa"])


def with_a_pass_a_turn(data):
    """An x86 program whose four-pass loop (add $1,%eax; cmp $1000000,%eax,
    four times) keeps the increment of its last pass alone, the others made
    three-byte no-ops: a loop that counts a pass a turn, for the checks'
    own tests."""
    increment, compare = bytes.fromhex("83c001"), bytes.fromhex("3d40420f00")
    places = [found.start() for found in re.finditer(re.escape(increment + compare), data)]
    if len(places) < 4:
        raise Failure(f"the program holds {len(places)} increments of %eax before a compare with 1000000, "
                      "not the four of its loop")
    patched = bytearray(data)
    for place in places[:3]:
        patched[place:place + 3] = bytes.fromhex("0f1f00")
    return bytes(patched)


def main(arguments):
    """Each program's loop judged, a line each; or each made wrong."""
    if arguments[:1] == ["--a-pass-a-turn"] and arguments[1:]:
        for path in arguments[1:]:
            with open(path, "rb") as file:
                data = with_a_pass_a_turn(file.read())
            with open(path, "wb") as file:
                file.write(data)
        return 0
    if not arguments or arguments[0].startswith("-"):
        sys.exit(__doc__.split("\n\n")[-1].rstrip())
    failed = 0
    for path in arguments:
        failures, found = loop_failures(path)
        print(f"{path}: {'; '.join(failures) if failures else found}", file=sys.stderr if failures else sys.stdout)
        failed += bool(failures)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
