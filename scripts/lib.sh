# shellcheck shell=bash
# The scripts' one library, sourced by .ci/run and every bash script in
# scripts/ (those in a Debian root, in-debian-root/, are given what they
# need by their callers):
# each helper below exists once, and so does each name of what one script
# leaves another (a file in build/, a variable it sets), so that a script's
# ties to the others show here (the table in docs/development.md).
#   fail, need_packages              what every script reports and installs
#   project_version, debian_version,
#   version_failures,
#   source_date_epoch                the version and the date packages carry
#   shipped_docs                     the files the tarball carries by its README
#   tested_mark, build_archive,
#   debian_folder, debian_root_tarball,
#   debian_build_root_tarball,
#   debian_build_folder,
#   debian_build_log, debian_buildflags,
#   debian_buildinfo, debian_test_results,
#   given_roots, apt_cache, build_user,
#   release_key                      the hand-offs: what one script leaves another
#   source_state, mark_tested,
#   is_tested                        which builds were tested from these sources
#   readme_blocks                    the README's code blocks a check runs
#   debian_root                      the run's clean root of a Debian release
#   cgroups_of, cgroups_left,
#   engines_cgroups, engines_watcher,
#   engines_readme_lines             the cgroups a check's container engines
#                                    made; check-image's hand-offs
#   release_sums                     the SHA256SUMS beside the release files
#   job_start, jobs_wait,
#   jobs_summary                     the one job runner
#   check, check_part,
#   checks_summary                   checks made one by one, in parts
#                                    (scripts/checks.py for Python's)
#   stage_configurations,
#   stage_jobs, stage_passed         what each stage of scripts/test-all runs
#   formatter, shell_scripts,
#   strict_options                   the checks of the sources and scripts
#   targets, target_columns,
#   target_field, target_runner,
#   preset_of                        targets.tsv, the one list of targets
#   use_wine_environment             wine's environment, the tests' own
#   wait_until, within               the one wait for a state, and the one
#                                    deadline of a command, each its own
#   PYTHONPATH                       the Python checks' one import path
# Sourced from the checkout's top folder.

heartbeat_script=${0##*/}

# fail and wait_until, shared with the scripts that run inside a Debian
# root, in POSIX sh.
# shellcheck source=scripts/in-debian-root/common.sh
. "${BASH_SOURCE[0]%/*}/in-debian-root/common.sh"

# Installs the Debian packages named that this machine lacks: as root
# directly, otherwise through sudo; with neither it prints the command to
# run and fails. Packages of another architecture (NAME:i386) add it first.
need_packages() {
    local package missing=() steps=() as_root=()
    for package in "$@"; do
        [ "$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null)" = installed ] || missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [[ " ${missing[*]} " == *:i386\ * ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
        steps+=("dpkg --add-architecture i386")
    fi
    steps+=("apt-get update -q" "apt-get install -y -q ${missing[*]}")
    if [ "$(id -u)" -ne 0 ]; then
        if ! command -v sudo >/dev/null 2>&1; then
            local line
            line=$(printf ' && %s' "${steps[@]}")
            echo "This needs Debian packages the machine lacks: ${missing[*]}" >&2
            echo "Run this as root, then run it again:" >&2
            echo "  ${line:4}" >&2
            return 1
        fi
        as_root=(sudo)
    fi
    echo "=== Installing: ${missing[*]}"
    local step
    for step in "${steps[@]}"; do
        # Each step is a command and its arguments: word splitting is wanted.
        # shellcheck disable=SC2086
        "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive $step || return 1
    done
}

# --- the version and the date ---

# The version: project()'s VERSION in CMakeLists.txt, the one place it is
# written, read as CMake reads the call, however its arguments are laid out
# over lines (tests/shipped/one_version.py holds this reader to CMake's
# PROJECT_VERSION). Every file that names it is made from it
# (cmake/versioned_files.cmake); debian/changelog, which Debian's tools
# read, is held to it (version_failures).
project_version() {
    # Comments go, then quoted arguments (the description), which may hold
    # any word or bracket.
    sed -e 's/^#.*//' -e 's/[[:space:]]#.*//' CMakeLists.txt | tr '\n' ' ' | sed 's/"\([^"\\]\|\\.\)*"/""/g' |
        grep -ioE '(^|[^a-z0-9_])project[[:space:]]*\([^)]*\)' | head -n 1 |
        grep -oE '[[:space:](]VERSION[[:space:]]+[0-9]+(\.[0-9]+){0,3}([[:space:])]|$)' | awk '{ print $2 }' | tr -d ')'
}
debian_version() {
    dpkg-parsechangelog -l debian/changelog -S Version
}
# What is wrong with the version: nothing, or that debian/changelog's newest
# entry is not a Debian revision of it (VERSION-N), which a new version
# needs beside the edit of CMakeLists.txt.
version_failures() {
    local version debian
    version=$(project_version)
    debian=$(debian_version 2>/dev/null)
    [[ $version =~ ^[0-9]+(\.[0-9]+)*$ ]] || { echo "CMakeLists.txt's project() names no version: '$version'"; return 1; }
    [[ $debian =~ ^$version-[0-9]+$ ]] ||
        { echo "debian/changelog's newest entry is '$debian', not a revision of version $version of CMakeLists.txt: add an entry"; return 1; }
}
# The time every packaged file carries, exported as SOURCE_DATE_EPOCH: as
# set, else the commit's time, else (outside a git checkout) that of
# debian/changelog's newest entry, as dpkg's tools take it; never the time
# of packaging. The one answer: cpack asks it too (cmake/package_config.cmake).
source_date_epoch() {
    if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
        if in_git; then
            SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
        else
            SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l debian/changelog -S Timestamp)
        fi
    fi
    [[ $SOURCE_DATE_EPOCH =~ ^[0-9]+$ ]] || fail "no date to give the files: SOURCE_DATE_EPOCH is '$SOURCE_DATE_EPOCH'"
    export SOURCE_DATE_EPOCH
}
in_git() {
    [ "$(git rev-parse --show-toplevel 2>/dev/null)" = "$PWD" ]
}

# The files the tarball of this machine's CPU carries beside its README
# (share/doc/heartbeat/: the Kubernetes example, made from the version), as
# scripts/package left it in dist/, unpacked into FOLDER: a check of dist/
# takes them as they ship. Prints the folder they are in.
shipped_docs() { # FOLDER
    local tarball top
    tarball=$(shipped_tarball) && top=${tarball##*/} && top=${top%.tar.gz}
    [ -f "$tarball" ] || { echo "no $tarball, this machine's tarball" >&2; return 1; }
    mkdir -p "$1" && tar -xzf "$tarball" -C "$1" "$top/share/doc/heartbeat" && echo "$1/$top/share/doc/heartbeat"
}
# This machine's CPU's tarball in dist/, as scripts/package names it.
shipped_tarball() {
    local target
    target=$(target_columns target deb | awk -v deb="$(dpkg --print-architecture)" '$2 == deb { print $1 }')
    [ -n "$target" ] || { echo "no target of targets.tsv for $(dpkg --print-architecture)" >&2; return 1; }
    echo "dist/cpu-heartbeat-$(project_version)-$target.tar.gz"
}

# --- the hand-offs ---

# What one script leaves for another, each named here alone and called by
# writer and readers alike; docs/development.md has their table.
#
# A build folder's mark of a build that passed its tests (mark_tested):
# scripts/test-all writes it, scripts/package reads it (is_tested).
tested_mark() { echo "$1/tested-sources"; } # the build folder
# The archive a build's cpack makes: the file CMake names for cpack
# (CPACK_PACKAGE_DIRECTORY, CPACK_PACKAGE_FILE_NAME and the generator's
# ending, cmake/packaging.cmake, which the tests take as heartbeat_archive),
# which the ctest test archive_made makes and scripts/package ships.
build_archive() { # the build folder
    local config=$1/CPackConfig.cmake folder name generator
    folder=$(sed -n 's/^set(CPACK_PACKAGE_DIRECTORY "\(.*\)")$/\1/p' "$config" 2>/dev/null)
    name=$(sed -n 's/^set(CPACK_PACKAGE_FILE_NAME "\(.*\)")$/\1/p' "$config" 2>/dev/null)
    generator=$(sed -n 's/^set(CPACK_GENERATOR "\(.*\)")$/\1/p' "$config" 2>/dev/null)
    case $generator in
    TGZ) echo "$folder/$name.tar.gz" ;;
    ZIP) echo "$folder/$name.zip" ;;
    *) false ;;
    esac && [ -n "$folder" ] && [ -n "$name" ] ||
        { echo "$1 is no configured build with an archive (CPACK_PACKAGE_DIRECTORY, _FILE_NAME and GENERATOR in $config)" >&2; return 1; }
}
# scripts/package-debian's folder, which the Debian roots see as /exchange,
# and what it leaves there for check-debian, check-reproducible and
# check-image: each release's clean root and the root of its cross builds
# (its Build-Depends installed), and each architecture's build, made in a
# root by scripts/in-debian-root/ (readme-build, cross-build), which are
# given these names: its log, the flags dpkg-buildflags gave it, its
# .buildinfo, and for the native build, which runs the tests, what ctest
# wrote of each (a JUnit file).
debian_folder() { echo build/debian; }
debian_root_tarball() { echo "$(debian_folder)/$1.tar"; }             # the release
debian_build_root_tarball() { echo "$(debian_folder)/$1-build.tar"; } # the release
debian_build_folder() { echo "$(debian_folder)/$1"; }                 # the architecture: its .debs too
debian_build_log() { echo "$(debian_build_folder "$1")/build.log"; }   # the architecture
debian_buildflags() { echo "$(debian_build_folder "$1")/buildflags"; } # the architecture
debian_buildinfo() { # the architecture: its .buildinfo, or nothing
    compgen -G "$(debian_build_folder "$1")/*.buildinfo"
}
debian_test_results() { echo "$(debian_build_folder "$1")/test-results.xml"; } # the architecture
# The variables a script hands the scripts it starts, each by one function:
# alone, it prints the value this script was handed (or the default); given
# a value, the NAME=VALUE that hands it on, for env.
#   given_roots  HEARTBEAT_DEBIAN_ROOTS, a folder of the Debian roots the
#                run made before (RELEASE.tar, RELEASE-build.tar), which a
#                script takes rather than making its own; none by default
#   apt_cache    HEARTBEAT_APT_CACHE, the one folder of the packages apt
#                downloads (scripts/debian-root); build/apt-cache
#   build_user   HEARTBEAT_BUILD_USER, NAME:UID, the user the Debian builds
#                run as (scripts/package-debian); builder:1000
#   release_key  HEARTBEAT_RELEASE_KEY, the file of the maintainer's release
#                key (an ASCII-armoured OpenPGP secret key, no passphrase),
#                which signs the apt repository and SHA256SUMS
#                (scripts/release_key.py); none by default: nothing signed
handed() { # NAME, the default, [the value to hand on]
    if [ $# -gt 2 ]; then echo "$1=$3"; else echo "${!1:-$2}"; fi
}
# (Their callers with a value are other scripts, which shellcheck reads apart.)
# shellcheck disable=SC2120
given_roots() { handed HEARTBEAT_DEBIAN_ROOTS "" "$@"; }
apt_cache() { handed HEARTBEAT_APT_CACHE "$(realpath -m build/apt-cache)" "$@"; }
build_user() { handed HEARTBEAT_BUILD_USER builder:1000 "$@"; }
# shellcheck disable=SC2120
release_key() { handed HEARTBEAT_RELEASE_KEY "" "$@"; }

# A script that writes out a hand-off's file or variable itself, beside
# the function that names it, ties itself to another script where this
# library does not show it: each line of SCRIPTS that does, but comments,
# is printed, and fails the check (shell_scripts runs it).
handoffs_named() { # scripts
    local found
    found=$(grep -nHE 'tested-sources|HEARTBEAT_(DEBIAN_ROOTS|APT_CACHE|BUILD_USER|RELEASE_KEY)|build/debian([/"'"'"' ]|$)|/build\.log|/buildflags|/test-results\.xml' "$@")
    [ $? -le 1 ] || return 2
    found=$(grep -vE '^[^:]+:[0-9]+:[[:space:]]*#' <<<"$found")
    [ -z "$found" ] && return 0
    sed 's/$/: a hand-off named outside scripts\/lib.sh/' <<<"$found"
    return 1
}

# --- tested builds ---

# What a build was made from: the commit, any change to it, and the time
# the packages' files carry. scripts/test-all marks a build that passed all
# its tests with it; scripts/package ships that build's own archive, the
# file the suite checked, only where the mark still matches.
source_state() {
    in_git && git rev-parse HEAD && git diff HEAD | sha256sum && echo "${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}"
}
mark_tested() { # build folder, the state its build began from
    [ -n "$2" ] && [ "$(source_state)" = "$2" ] && echo "$2" >"$(tested_mark "$1")"
}
is_tested() { # build folder
    in_git && [ "$(cat "$(tested_mark "$1")" 2>/dev/null)" = "$(source_state)" ]
}

# --- the README ---

# The lines of the README's code blocks marked as run by a check
# (scripts/readme_blocks.py). README is a file, or - for standard input.
# SHA256SUMS in a folder of release files, listing each file of it once:
# the file the README's Verify line checks them by.
# The folder apt/, the repository, is no release file: its InRelease signs
# what it holds.
release_sums() { # FOLDER
    (cd "$1" && files=() && for file in *; do [ ! -f "$file" ] || files+=("$file"); done &&
        sha256sum -- "${files[@]}" >SHA256SUMS)
}

readme_blocks() { # README, the check's name
    python3 scripts/readme_blocks.py "$@"
}
# A fact README.md states, by its name in scripts/readme_facts.py (which
# lists them): its values, space-separated, or nothing and a failure when
# the README no longer states it.
readme_fact() { # NAME
    python3 scripts/readme_blocks.py fact "$1"
}

# --- Debian roots ---

# The clean root of a Debian release, as a tarball: the one made earlier in
# the run (given_roots), or scripts/package-debian's (debian_root_tarball),
# made there by scripts/debian-root base if neither is, so that a check of
# dist/ runs without the packaging before it.
debian_root() { # RELEASE
    local tarball
    tarball=$(given_roots)/${1}.tar
    [ -n "$(given_roots)" ] && [ -f "$tarball" ] || tarball=$(debian_root_tarball "$1")
    if [ ! -f "$tarball" ]; then
        echo "=== No clean root of $1: making $tarball (scripts/debian-root base)" >&2
        mkdir -p "$(debian_folder)" && scripts/debian-root base "$1" "$tarball" >&2 || return
    fi
    echo "$tarball"
}

# --- the cgroups of containers ---

# A container engine gives each container and pod cgroups of the machine's,
# which only the engine's own tidying removes: a check killed before it
# leaves them. So scripts/check-image notes each as the engine makes it, one
# a line (cgroups_of a process), and the check, from outside its namespaces,
# removes those left (cgroups_left).
#
# scripts/check-image also runs itself with --engines in a fresh root of the
# last release, from a copy of the checkout in its own folder. What the two
# runs hand each other is in that copy, where these name it: the watcher of
# busy processes the outer run built (child_process/watch_activity, which
# spares the root a CMake), and the cgroups the inner run's engines made,
# which the outer run removes should both be killed.
engines_watcher() { echo "$1/build/watch_activity"; } # the checkout
engines_cgroups() { echo "$1/build/engines-cgroups"; } # the checkout
engines_readme_lines() { echo "$1/build/engines-readme-lines"; } # the checkout
cgroups_of() { # a pid: its cgroups, cgroup v1's cpu controller's or v2's one
    [ -r "/proc/$1/cgroup" ] && awk -F: '$2 ~ /(^|,)cpu(,|$)/ || $1 == 0 { print $3 }' "/proc/$1/cgroup"
}
cgroups_left() { # the files of notes: the folders still there, innermost first
    local cgroup
    sort -u "$@" 2>/dev/null | while read -r cgroup; do
        [[ $cgroup =~ ^/(docker|libpod_parent)/[^/]+ ]] || continue
        find /sys/fs/cgroup -mindepth 2 -depth -type d -path "*${BASH_REMATCH[0]}*" 2>/dev/null
    done
}

# --- the judge of busy ---

# Whether a program keeps counting, is held up by its reader, sleeps or is
# stopped, as the process tests judge it: child_process/watch_activity, the
# one judge, whose verdict line its header gives. watch_activity_build
# FOLDER builds it there with CMake's target for it, a few seconds' work,
# while the caller goes on; watch_activity_built waits for it (once), and
# sets watch_activity_program, which a check in a root of its own is handed.
# A checkout whose build/ holds one already (engines_watcher, below) uses it.
watch_activity_program=
watch_activity_pid=
watch_activity_build() { # the folder
    watch_activity_program=$(engines_watcher .)
    [ -x "$watch_activity_program" ] && return
    watch_activity_program=$1/watcher/child_process/heartbeat_watch_activity
    {
        cmake -S . -B "$1/watcher" -DCMAKE_BUILD_TYPE=Release -DHEARTBEAT_ARCHIVES=OFF &&
            cmake --build "$1/watcher" --target heartbeat_watch_activity
    } >"$1/watcher.log" 2>&1 &
    watch_activity_pid=$!
}
watch_activity_built() {
    [ -n "$watch_activity_pid" ] || return 0
    wait "$watch_activity_pid" || {
        tail -n 20 "${watch_activity_program%/watcher/*}/watcher.log"
        fail "CMake did not build heartbeat_watch_activity (child_process/); its log ends as above"
    }
    watch_activity_pid=
}
watch_activity() { "$watch_activity_program" "$@"; } # pid, seconds

# --- jobs ---

# Jobs run side by side, each in a process group of its own so that it can
# be ended with all it started, its output in JOBS_LOGS/NAME.log (the name
# with any character but letters, digits, '.', '_' and '-' as '-', and cut
# to 100 of them: check-debian's names list whole .debs). A job fails by its
# status, and also when its log reports a failure its status hid (a `|| true`
# somewhere): a failed test in ctest's summary, fewer tests run than were
# listed, a check of the project's own scripts that says "FAILED: ...", or
# their summaries, "=== ... FAILED" and "...: N passed, M failed". JOBS_MAX
# caps how many run at once (0: no cap); JOBS_STOP=true ends the others at
# the first failure. jobs_must_pass names the jobs that must have passed by
# the summary (jobs_summary): one never started fails as not run.
# tests/scripts/wrong_scripts.py feeds it wrong jobs.
JOBS_LOGS=${JOBS_LOGS:-build/jobs}
JOBS_MAX=${JOBS_MAX:-0}
JOBS_STOP=${JOBS_STOP:-false}
declare -A job_of=() job_began=() job_verdict=()
jobs_passed=() jobs_failed=() jobs_must_pass=()
jobs_begun=$SECONDS

job_log() { # name
    local name=${1//[^A-Za-z0-9._-]/-}
    echo "$JOBS_LOGS/${name:0:100}.log"
}
job_start() { # name, then the command
    local name=$1
    shift
    while [ "$JOBS_MAX" -gt 0 ] && [ ${#job_of[@]} -ge "$JOBS_MAX" ]; do job_wait_one || return; done
    mkdir -p "$JOBS_LOGS"
    echo "=== $name: started, log in $(job_log "$name")"
    # In a process group of its own, a job that read the terminal would be
    # stopped for it (SIGTTIN), and the stage with it: no job reads it.
    set -m
    "$@" </dev/null >"$(job_log "$name")" 2>&1 &
    set +m
    job_of[$!]=$name job_began[$name]=$SECONDS
}

# What a log says that its job's status may not: empty when nothing.
log_reports_failure() { # log
    awk '
        function report(what) { print what; reported = 1; exit }
        /^The following tests FAILED:/ || /tests passed, [1-9][0-9]* tests? failed out of/ { report("ctest: " $0) }
        /^Total Tests: [0-9]+$/ { listed = $3; ran = "" }
        / tests passed, 0 tests failed out of [0-9]+$/ {
            ran = $NF
            if (listed && ran != listed) report("ctest ran " ran " tests of the " listed " listed")
        }
        /^=== .*FAILED/ || /^FAILED: / || / [0-9]+ passed, [1-9][0-9]* failed/ { report($0) }
        END { if (!reported && listed && ran == "") print "ctest listed " listed " tests and gave no summary" }' "$1"
}

job_ended() { # pid
    [ ! -d "/proc/$1" ] || [ "$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -c 1)" = Z ]
}
job_wait_one() {
    local pid='' gone status name seconds reported log
    # A job that ended before the next one started may have left bash's
    # table of jobs (set -m reports it then), where wait -n looks; bash
    # still holds its status, by its pid. So a job seen ended (a zombie, or
    # reaped) is waited for by its pid; and should wait -n find no job in
    # the table, the jobs left are, one by one.
    for gone in "${!job_of[@]}"; do
        if job_ended "$gone"; then pid=$gone && break; fi
    done
    if [ -n "$pid" ]; then wait "$pid"; else wait -n -p pid; fi
    status=$?
    if [ -z "$pid" ]; then
        for pid in "${!job_of[@]}"; do break; done
        wait "$pid"
        status=$?
    fi
    name=${job_of[$pid]}
    unset "job_of[$pid]"
    seconds=$((SECONDS - job_began[$name]))
    log=$(job_log "$name")
    reported=$(log_reports_failure "$log")
    if [ $status -eq 0 ] && [ -z "$reported" ]; then
        job_verdict[$name]=passed
        jobs_passed+=("$name (${seconds} s)")
        echo "=== $name: passed in ${seconds} s"
        return 0
    fi
    [ $status -eq 0 ] && status="0, but its log says: $reported"
    job_verdict[$name]=failed
    jobs_failed+=("$name")
    echo
    echo "=== $name FAILED (status $status, ${seconds} s); its log, $log:"
    cat "$log"
    echo "=== $name FAILED (status $status, ${seconds} s)"
    if $JOBS_STOP; then
        jobs_end
        return 1
    fi
    return 0
}

jobs_end() {
    local pid
    {
        # One stopped all the same (it opened /dev/tty) ends on SIGTERM only once continued.
        for pid in "${!job_of[@]}"; do kill -TERM -- "-$pid" && kill -CONT -- "-$pid"; done
        wait
    } 2>/dev/null
    job_of=()
}

# Waits for every job started; fails if any failed.
jobs_wait() {
    while [ ${#job_of[@]} -gt 0 ]; do job_wait_one || break; done
    [ ${#jobs_failed[@]} -eq 0 ]
}
# What passed and what failed, and how long it all took; fails if any job
# failed or any job of jobs_must_pass has no verdict: never started, or
# ended by another's failure.
jobs_summary() {
    local line name not_run=()
    for name in "${jobs_must_pass[@]}"; do [ -n "${job_verdict[$name]:-}" ] || not_run+=("$name"); done
    echo
    for line in "${jobs_passed[@]}"; do echo "=== passed: $line"; done
    for line in "${jobs_failed[@]}"; do echo "=== FAILED: $line (log: $(job_log "$line"))"; done
    for line in "${not_run[@]}"; do echo "=== FAILED: $line (not run to its end)"; done
    echo "=== $heartbeat_script: ${#jobs_passed[@]} passed, $((${#jobs_failed[@]} + ${#not_run[@]})) failed, $((SECONDS - jobs_begun)) s"
    [ ${#jobs_failed[@]} -eq 0 ] && [ ${#not_run[@]} -eq 0 ]
}
trap 'jobs_end; exit 1' INT TERM HUP
# A script's exit, however it ends: the job runner's rule first, that a
# script that started jobs and ends before it waited for them all has
# judged nothing, and fails whatever its last command's status, the jobs
# ended; then what the script asked to be done (at_exit), in order. A
# script of the library's sets no EXIT trap of its own, which would drop
# this one.
exit_hooks=()
at_exit() { exit_hooks+=("$1"); } # a command, as trap takes it
exit_hooks_run() {
    local status=$? hook
    if [ ${#job_of[@]} -gt 0 ]; then
        echo "=== $heartbeat_script FAILED: it ended with jobs it never waited for: ${job_of[*]}" >&2
        jobs_end
        [ $status -ne 0 ] || status=1
    fi
    for hook in "${exit_hooks[@]}"; do eval "$hook"; done
    exit "$status"
}
trap exit_hooks_run EXIT

# --- checks made one by one ---

# A script that makes its checks one by one (check-image) reports each with
# check OK-STATUS WHAT [WHY]: "ok: WHAT", or "FAILED: WHAT: WHY", the lines
# the job runner reads. Its work is in parts, each named as it begins
# (check_part NAME [MUST...]), with the checks it is for: words each of
# which some check of the part must say (check's WHAT). checks_summary WHAT
# PART... prints the tally and fails on any failed check, on any part named
# that took no check (a part dropped, or cut short before its first check,
# fails as one never run), and on any part that made other checks than one
# it is for (the pulled image checked as pulled, never inspected or run).
# The Python checks print the same lines through scripts/checks.py (check,
# check_failures, refused, summary), whose summary fails a run that made no
# check:
#   ok: WHAT
#   FAILED: WHAT: WHY          (WHY left out where there is none)
#   WHAT: N passed, M failed   (the tally, last)
checks_passed=0 checks_failed=0 check_part_now=
declare -A check_part_took=() check_part_must=()
check_part() { # NAME [MUST...]
    check_part_now=$1
    [ $# -lt 2 ] || check_part_must[$1]=$(printf '%s\n' "${@:2}")
}
check() { # OK-STATUS WHAT [WHY]
    check_part_took[${check_part_now:-none}]+="$2"$'\n'
    if [ "$1" = 0 ]; then
        checks_passed=$((checks_passed + 1))
        echo "ok: $2"
    else
        checks_failed=$((checks_failed + 1))
        echo "FAILED: $2${3:+: $3}"
    fi
}
checks_summary() { # WHAT, then the parts that must each have taken a check
    local part must
    for part in "${@:2}"; do
        [ -n "${check_part_took[$part]:-}" ] || check 1 "$part: no check was made of it"
        while IFS= read -r must; do
            [ -z "$must" ] || grep -qF -- "$must" <<<"${check_part_took[$part]:-}" ||
                check 1 "$part: it made no check of \"$must\", one it is for"
        done <<<"${check_part_must[$part]:-}"
    done
    echo "$1: $checks_passed passed, $checks_failed failed"
    [ "$checks_failed" -eq 0 ]
}

# within SECONDS COMMAND...: COMMAND, ended should it not be done within
# SECONDS, and then saying what it was waiting for (status 124): the deadline
# of a command that may wait on what never comes (an engine converging on a
# broken image, a registry that does not answer). engine_deadline is each
# container engine's command's (scripts/image/docker.sh, podman.sh).
engine_deadline=300
within() {
    timeout -k 10 "$1" "${@:2}"
    local status=$?
    [ $status != 124 ] || echo "=== no end within $1 s of: ${*:2}" >&2
    return $status
}

# --- targets ---

# targets.tsv, read by machinery/targets.py (its command line says how), the
# one reader beside CMake's: target_columns COLUMN... prints the cells named
# of every row, in the table's order, separated by spaces; target_field
# TARGET COLUMN one cell; target_runner TARGET the command that starts the
# target's program here, a word a line; use_wine_environment PREFIX applies
# wine's environment, as the tests have it (cmake/wine_environment.txt),
# to this shell, with WINEPREFIX=PREFIX. A table that is wrong is refused,
# with nothing printed.
target_columns() { python3 machinery/targets.py columns "$@"; }
targets() { target_columns target; }
target_field() { python3 machinery/targets.py field "$@"; }
target_runner() { python3 machinery/targets.py runner "$@"; }
use_wine_environment() {
    local commands
    commands=$(python3 machinery/targets.py wine-environment "$1") && eval "$commands"
}
# The CMake preset of a configuration: `target` for a target of the table,
# which HEARTBEAT_TARGET=NAME chooses, or else the host's preset NAME
# (ci-clang, ci-sanitize). A table that cannot be read is a failure, not a
# host's preset.
preset_of() {
    local names
    names=$(targets) || return
    if grep -qxF -- "$1" <<<"$names"; then echo target; else echo "$1"; fi
}

# --- the stages ---

# The configurations a stage of scripts/test-all builds and tests: the quick
# stage's three, or every target (targets.tsv) and the host-only ones, the
# slowest first so that the last to start is not the last to end: wine's,
# then the native ones, then qemu's.
stage_configurations() { # quick or full
    if [ "$1" = quick ]; then
        printf '%s\n' linux-amd64 ci-sanitize windows-x64
        return
    fi
    {
        echo "0 ci-sanitize"
        target_columns target runs | awk '{ print ($2 == "wine" ? 1 : $2 == "native" ? 2 : 4), $1 }'
        echo "3 ci-clang"
    } | sort -s -n -k1,1 | cut -d ' ' -f 2
}
# Every job a stage must run and pass, the one list of them: scripts/test-all
# fails unless each passed (its jobs_must_pass), and scripts/check-fresh-machine
# reads each passed in the output of the stage it ran (stage_passed), so
# that a job left out of the stage, or one whose failure was hidden, fails
# it.
stage_jobs() { # quick or full
    echo formatter
    echo shellcheck
    stage_configurations "$1" || return
    [ "$1" = quick ] || printf '%s\n' bench package check-debian check-reproducible check-image
}
# Whether a stage's output shows each of its jobs passed and none failed
# (jobs_summary's lines); says what it does not show.
stage_passed() { # quick or full, the stage's output
    local name jobs missing=()
    jobs=$(stage_jobs "$1") || return
    for name in $jobs; do
        awk -v passed="=== passed: $name (" 'index($0, passed) == 1 { found = 1 } END { exit !found }' "$2" ||
            missing+=("$name")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        echo "$2 shows no pass of the $1 stage's ${missing[*]}"
        return 1
    fi
    grep -qE '^=== test-all: [0-9]+ passed, 0 failed, ' "$2" || {
        echo "$2 has no summary of a stage with nothing failed"
        return 1
    }
}

# clang-format 14 is the project's formatter: any difference fails. Later
# releases have only later versions, which format some lines otherwise; the
# formatting is checked where 14 is (Debian 12, as CI does). Formats the
# C++ files git lists in the current folder.
formatter() {
    local tool
    for tool in clang-format-14 clang-format ""; do
        [ -n "$tool" ] && command -v "$tool" >/dev/null && "$tool" --version | grep -q ' version 14\.' && break
    done
    if [ -z "$tool" ]; then
        echo "formatter: not checked, as this machine has no clang-format 14: $(clang-format --version 2>&1)"
        return
    fi
    git ls-files '*.cpp' '*.hpp' | xargs "$tool" --dry-run --Werror && echo "$tool: no difference"
}

# The scripts that take each command's status themselves (`|| fail`, the job
# runner, a status kept for later) and so run without -e; every other script
# stops at its first failed command.
scripts_taking_statuses=(scripts/test-all scripts/check-debian scripts/check-image scripts/package
    scripts/package-debian)
# Each script's first command sets the project's strict options: bash's
# `set -euo pipefail` (`set -uo pipefail` for those above), sh's `set -eu`.
strict_options() { # scripts
    local file shell want wrong=0
    for file in "$@"; do
        shell=$(head -n 1 "$file" | sed -nE 's|^#!.*[/ ]((ba)?sh)$|\1|p')
        want='set -eu'
        if [ "$shell" = bash ]; then
            want='set -euo pipefail'
            [[ " ${scripts_taking_statuses[*]} " == *" $file "* ]] && want='set -uo pipefail'
        fi
        awk -v want="$want" '/^[ \t]*(#|$)/ { next } { ok = $0 == want; exit } END { exit !ok }' "$file" && continue
        echo "$file: its first command is not '$want'"
        wrong=1
    done
    return $wrong
}
# The shell scripts of scripts/, .ci/run and debian/tests, those that start
# with a shell's #! line: strict_options, then shellcheck; and shellcheck of
# the files they source (a first line `# shellcheck shell=bash` or `sh`:
# this library, scripts/image/, the wait), whose reports shellcheck gives only
# when it is given the file itself. A sourced file takes some of its
# variables from the script that sources it and sets some for it: of those
# two reports, each would be about a name of the other file. And none but
# this library names a hand-off itself (handoffs_named).
shell_scripts() {
    local file first scripts=() sourced=() others=()
    for file in $(git ls-files scripts .ci/run debian/tests); do
        first=$(head -n 1 "$file")
        if [[ $first =~ ^#!.*[/\ ](ba)?sh$ ]]; then
            scripts+=("$file")
        elif [[ $first =~ ^#\ shellcheck\ shell=(ba)?sh$ ]]; then
            sourced+=("$file")
            [ "$file" = scripts/lib.sh ] || others+=("$file")
        fi
    done
    strict_options "${scripts[@]}" && echo "strict options: every script starts with them" &&
        handoffs_named "${scripts[@]}" "${others[@]}" &&
        echo "hand-offs: each named by scripts/lib.sh alone" &&
        shellcheck "${scripts[@]}" && echo "shellcheck: nothing to say of ${scripts[*]}" &&
        shellcheck --exclude=SC2154,SC2034 "${sourced[@]}" && echo "shellcheck: nothing to say of ${sourced[*]}" &&
        python_scripts
}
# The Python checks and scripts (*.py, and the files that start as Python
# 3's scripts), read by pyflakes (Debian's pyflakes3): a name used that is
# never defined or imported fails them, as an import unused does, before
# any test runs the line.
python_scripts() {
    local python=()
    mapfile -t python < <({ git ls-files '*.py' && git grep -lI -e '^#!/usr/bin/\(env \)\?python3' -- . 2>/dev/null; } | sort -u)
    [ ${#python[@]} -gt 0 ] || return 0
    pyflakes3 "${python[@]}" && echo "pyflakes: nothing to say of ${#python[@]} Python files"
}

# --- the Python checks ---

# The Python checks import one another from child_process/, scripts/ and
# tests/shipped/, their one import path, and leave no compiled files in the
# tree: both set here for every script, as tests/CMakeLists.txt sets them for
# ctest's tests (python_environment).
heartbeat_checkout=$(cd "${BASH_SOURCE[0]%/*}/.." && pwd)
export PYTHONPATH=$heartbeat_checkout:$heartbeat_checkout/scripts:$heartbeat_checkout/tests/shipped${PYTHONPATH:+:$PYTHONPATH}
export PYTHONDONTWRITEBYTECODE=1
# What the scripts read of the tools they run must not depend on whether
# their own output is a terminal: GNU make says so to its children
# (MAKE_TERMOUT), and CMake and others then colour even what goes into a
# pipe or a log. The variables that force colour go, for every script, as
# tests/CMakeLists.txt drops them for ctest's tests (python_environment).
unset MAKE_TERMOUT MAKE_TERMERR CLICOLOR_FORCE FORCE_COLOR PYTHON_COLORS DPKG_COLORS SYSTEMD_COLORS
export NO_COLOR=1
