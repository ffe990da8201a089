"""targets.tsv, the one list of targets, for the machinery: each row a
dict by the column names of its header (the table's first line that is not
a comment), in the table's order. The table is checked as CMake's reader
(cmake/targets.cmake) checks it: every row has a cell for each column, no
target is named twice, each row's runs, qemu and wine fit (targets.tsv says
how), and a column asked for is there."""
from pathlib import Path

TABLE = Path(__file__).resolve().parent.parent / "targets.tsv"
WINE_ENVIRONMENT = Path(__file__).resolve().parent.parent / "cmake" / "wine_environment.txt"


def rows(path=TABLE, wanted=()):
    lines = [line.split() for line in Path(path).read_text(encoding="utf-8").splitlines()
             if line.strip() and not line.startswith("#")]
    if not lines:
        raise SystemExit(f"{path}: no header")
    columns, *cells = lines
    for name in wanted:
        if name not in columns:
            raise SystemExit(f"{path}: no column {name}")
    seen = set()
    for row in cells:
        if len(row) != len(columns):
            raise SystemExit(f"{path}: {row[0]} has {len(row)} cells for {len(columns)} columns")
        if row[0] in seen:
            raise SystemExit(f"{path}: {row[0]} is named twice")
        seen.add(row[0])
        runs, qemu, wine = (dict(zip(columns, row)).get(column, "") for column in ("runs", "qemu", "wine"))
        if not ((runs == "native" and wine == "-") or (runs == "qemu" and qemu != "-" and wine == "-")
                or (runs == "wine" and wine not in ("-", ""))):
            raise SystemExit(f"{path}: {row[0]} runs '{runs}' with qemu '{qemu}' and wine '{wine}', which do not fit")
    return [dict(zip(columns, row)) for row in cells]


def row(target, path=TABLE):
    """The row of a target, or a SystemExit naming the table's lack."""
    found = next((each for each in rows(path, ("target",)) if each["target"] == target), None)
    if found is None:
        raise SystemExit(f"targets.tsv has no target {target}")
    return found


def preset_of(name, path=TABLE):
    """The CMake preset of a configuration: `target` for a target of the
    table, which HEARTBEAT_TARGET=NAME chooses, or else the host's preset
    NAME (ci-clang, ci-sanitize). A table that cannot be read is a failure,
    not a host's preset."""
    return "target" if any(each["target"] == name for each in rows(path, ("target",))) else name


def runner(row):
    """The command that starts the row's program on this machine, as
    cmake/toolchain.cmake's heartbeat_runner decides it: nothing natively,
    qemu's program with the cross build's libraries, or wine's loader."""
    return {"native": [], "qemu": [row["qemu"], "-L", f"/usr/{row['triplet']}"], "wine": [row["wine"]]}[row["runs"]]


def wine_environment(path=WINE_ENVIRONMENT):
    """Each variable of cmake/wine_environment.txt and its value, or None
    for one unset, as ctest applies the lines: a line is split at its first
    =, for a value may end in one of its own (mshtml=)."""
    environment = {}
    for line in Path(path).read_text(encoding="utf-8").splitlines():
        if line and not line.startswith("#"):
            name, action = line.split("=", 1)
            environment[name] = action[len("set:"):] if action.startswith("set:") else None
    return environment
