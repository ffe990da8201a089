"""targets.tsv, the one list of targets, for the Python readers (the image
script and the checks): each row a dict by the column names of its header,
the table's first line that is not a comment, in the table's order. The
table is checked as the shell and CMake readers check it: every row has a
cell for each column, no target is named twice, and each row's runs, qemu
and wine fit (targets.tsv says how)."""
from pathlib import Path

TABLE = Path(__file__).resolve().parent.parent / "targets.tsv"


def rows(path=TABLE):
    lines = [line.split() for line in Path(path).read_text(encoding="utf-8").splitlines()
             if line.strip() and not line.startswith("#")]
    if not lines:
        raise SystemExit(f"{path}: no header")
    columns, *cells = lines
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


def runner(row):
    """The command that starts the row's program on this machine, as
    cmake/toolchain.cmake's heartbeat_runner and scripts/lib.sh's
    target_runner decide it: nothing natively, qemu's program with the cross
    build's libraries, or wine's loader."""
    return {"native": [], "qemu": [row["qemu"], "-L", f"/usr/{row['triplet']}"], "wine": [row["wine"]]}[row["runs"]]
