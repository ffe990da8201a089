# shellcheck shell=bash
# The scripts' one library, sourced by every script in scripts/: each helper
# below exists once, so that a script's ties to the others show here.
#   targets, target_columns,
#   target_field, preset_of          targets.tsv, the one list of targets
# Sourced from the checkout's top folder.

# --- targets ---

# targets.tsv is read by the column names of its header, its first line
# that is not a comment. target_columns COLUMN... prints the cells named of
# every row, in the table's order, separated by spaces; a column the table
# lacks is a failure.
target_columns() {
    awk -v want="$*" '
        /^#/ || !NF { next }
        !columns++ {
            for (i = 1; i <= NF; i++) column[$i] = i
            n = split(want, names, " ")
            for (i = 1; i <= n; i++)
                if (!(names[i] in column)) { print "targets.tsv has no column " names[i] > "/dev/stderr"; exit 2 }
            next
        }
        {
            for (i = 1; i <= n; i++) printf "%s%s", $column[names[i]], (i < n ? " " : "\n")
        }' targets.tsv
}
# The targets' names, in the table's order.
targets() { target_columns target; }
# target_field TARGET COLUMN: one cell; a target the table lacks is a
# failure.
target_field() {
    target_columns target "$2" | awk -v target="$1" '$1 == target { print $2; found = 1 } END { exit !found }' ||
        { echo "targets.tsv has no target $1" >&2; return 1; }
}
# The CMake preset of a configuration: `target` for a target of the table,
# which HEARTBEAT_TARGET=NAME chooses, or else the host's preset NAME
# (ci-clang, ci-sanitize).
preset_of() {
    if targets | grep -qxF -- "$1"; then echo target; else echo "$1"; fi
}
