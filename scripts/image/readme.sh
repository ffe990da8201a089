# shellcheck shell=bash
# The README's lines scripts/check-image runs, and what it reads of its
# prose, for every part of the check. Sourced by scripts/check-image once
# its folder (work) is made.

# The lines this check runs of the README and docs/containers.md beside it
# (marked tested-by=check-image), read
# whole once: the first line that starts with the words given. Each line
# handed out is noted in the folder (readme_line runs in subshells): at the
# end, a line that no check took fails. With --engines, in the checkout's
# engines_readme_lines too, for the check that may have made this checkout
# a copy in its folder (later-engines.sh), which takes the lines only the
# last release's engines run (Compose's).
container_lines=$(readme_blocks README.md check-image && readme_blocks docs/containers.md check-image) || exit 1
readme_notes=("$work/readme-lines")
$engines_only && readme_notes+=("$(engines_readme_lines .)")
: | tee "${readme_notes[@]}"
# The words come through the environment: awk's -v would read a backslash
# in them as an escape.
readme_line() { words=$1 awk 'index($0, ENVIRON["words"]) == 1 { print; found = 1; exit } END { exit !found }' <<<"$container_lines" | tee -a "${readme_notes[@]}"; }
# The options of a README line `ENGINE run -d|--rm OPTIONS cpu-heartbeat:VERSION`
# (and a comment, if any).
run_options() {
    local words=() i
    read -ra words <<<"${1%%#*}"
    # A line too short to hold them (or none) has no options.
    [ ${#words[@]} -gt 4 ] && [ "${words[1]}" = run ] && [[ ${words[2]} == -d || ${words[2]} == --rm ]] &&
        [ "${words[-1]}" = "$reference" ] || return 1
    for ((i = 3; i < ${#words[@]} - 1; i++)); do printf '%s\n' "${words[i]}"; done | paste -sd ' '
}

# The words of the README's line that starts with WORDS, its comment left
# out, into the array named: readme_words NAME WORDS.
readme_words() {
    local -n into=$1
    local line
    line=$(readme_line "$2") || return
    # into is the caller's array.
    # shellcheck disable=SC2034
    read -ra into <<<"${line%%#*}"
}

# The last part: every README line marked tested-by=check-image was taken by
# a check above, or by the check of the last release's engines (its notes,
# if any, given). A line that no check took (readme_line notes those it
# hands out) would pass whatever it says.
readme_lines_checks() { # [NOTES of the last release's check]
    local unrun=() line
    check_part "the README's lines"
    echo "=== Every README line marked tested-by=check-image, run or checked above"
    mapfile -t unrun < <(grep -v -e '^ *#' -e '^ *$' <<<"$container_lines" |
        grep -vxF -f <(cat "$work/readme-lines" "${1:-/dev/null}" 2>/dev/null))
    for line in "${unrun[@]}"; do
        check 1 "README, marked tested-by=check-image, but run by nothing here: $line"
    done
    [ ${#unrun[@]} -gt 0 ] || check 0 "each of the README's $(grep -cv -e '^ *#' -e '^ *$' <<<"$container_lines") lines marked tested-by=check-image taken by a check above"
}
