# shellcheck shell=bash
# The checks of one container engine, written once and run for each
# (engine_checks docker, then podman): the image loaded as the README says
# for that engine, then as pulled from the check's registry, each inspected
# and run by the engine's README line; then the one table of cases, read
# from the README once (engine_cases_read). The image is the platform
# targets.tsv names for this machine's CPU, its first bytes exactly; stop
# ends it within 2 s of its SIGTERM with SIGTERM's status, kill with INT and
# HUP with theirs; it runs as it is and read-only with no capabilities and
# no new privileges, as 65534 with tini as PID 1, keeps one core busy, and
# its log holds whole lines, in Docker's json-file records of the size the
# README gives (whose log figures must agree with one another), a capped
# log within its cap. How an engine is started, loaded and stopped
# is its own file's (docker.sh, podman.sh: ENGINE_start, ENGINE_load,
# ENGINE_stop).

# The engine the checks below talk to: docker, then podman (set by
# ENGINE_start).
engine=()
inspect() { "${engine[@]}" inspect -f "$1" "$2" 2>&1; }
status_of() { inspect '{{.State.Status}} {{.State.ExitCode}}' "$1"; }
lines_of() { "${engine[@]}" logs "$1" 2>&1 | head -n 3 | grep -c '^Another million$'; }
field() { awk -v key="$2:" '$1 == key { $1 = ""; print substr($0, 2) }' "/proc/$1/status" 2>/dev/null; }

# The image as loaded, or as pulled from the registry (NAME): user, no
# ports, no volumes, and this machine's platform as targets.tsv has it; then
# its first bytes, from the README's run line for the engine (Install) as
# printed, NAME for its image. The program counts on when its reader goes,
# so the container, the engine's only one at this point, is removed
# afterwards.
image_checks() {
    local name=${1:-$reference} got first status line words=()
    got=$("${engine[@]}" image inspect -f '{{.Config.User}} {{json .Config.ExposedPorts}} {{json .Config.Volumes}} {{.Os}}/{{.Architecture}}' "$name" 2>&1)
    [ "$got" = "$user:$user null null ${platform%/v[0-9]*}" ]
    check $? "${engine[0]##*/} image inspect $name: user $user:$user (the README's), no ports, no volumes, ${platform%/v[0-9]*} (targets.tsv's $platform)" \
        "user, ports, volumes, platform: $got"
    line=$(readme_line "${engine[0]##*/} run --rm ")
    check $? "README: \"$line\" (${engine[0]##*/} run --rm)" "no such line under Install"
    read -ra words <<<"$line"
    [ "${words[-1]}" != "$reference" ] || words[-1]=$name
    # The verdict is the reader's: the engine ends by the pipe it closes.
    first=$(timeout 60 "${engine[@]}" "${words[@]:1}" 2>/dev/null | first_lines_exact; exit "${PIPESTATUS[1]}")
    status=$?
    mapfile -t got < <("${engine[@]}" ps -aq)
    [ ${#got[@]} -eq 0 ] || "${engine[@]}" rm -f "${got[@]}" >/dev/null 2>&1
    check $status "${words[*]} gives exactly \"Starting\\nAnother million\\n\" first" "$first"
}

# The program's pid in CONTAINER: PID 1's child. With no init in front, the
# program is PID 1 itself: the checks still run on it.
program_of() {
    local init program
    init=$(inspect '{{.State.Pid}}' "$1")
    program=$(cat "/proc/$init/task/$init/children" 2>/dev/null)
    program=${program% }
    echo "${program:-$init}"
}
# The bytes a process has written so far, to its log or anywhere else.
written() { awk '$1 == "wchar:" { print $2 }' "/proc/$1/io" 2>/dev/null; }
# The mount points under a folder: what an engine left mounted in the check's.
mounts_under() { awk -v top="$1" 'index($5, top) == 1 { print $5 }' /proc/self/mountinfo; }

# What a running container shows from outside: WHAT CONTAINER [OPTIONS it
# was run with]. tini is PID 1 of the container and the program its one
# child, both as 65534; run with the README's hardened options (hardened,
# below), with no capabilities, no new privileges and a read-only root;
# busy on one core; and its log as the options keep it (log_checks). It
# sets the program's pid.
program=
running_checks() {
    local what=$1 container=$2 options=${3:-} init ids busy
    init=$(inspect '{{.State.Pid}}' "$container")
    program=$(program_of "$container")
    [ "$(field "$init" NSpid | awk '{ print $NF }')" = 1 ] && [ "$(cat "/proc/$init/comm" 2>/dev/null)" = tini ] &&
        [ "$program" != "$init" ] && [ "$(cat "/proc/$program/comm" 2>/dev/null)" = heartbeat ]
    check $? "$what: tini is PID 1, heartbeat its child" "init $init ($(cat "/proc/$init/comm" 2>&1)), child '$program'"
    ids="$(field "$init" Uid) $(field "$init" Gid) $(field "$program" Uid) $(field "$program" Gid)"
    [ "$(tr -s ' \t' '\n' <<<"$ids" | sort -u | paste -sd ' ')" = "$user" ]
    check $? "$what: init and program run as user and group $user" "user and group ids: $ids"
    if [ -n "$hardened" ] && [ "$options" = "$hardened" ]; then
        [ "$(field "$program" CapBnd) $(field "$program" CapEff) $(field "$program" NoNewPrivs)" = "0000000000000000 0000000000000000 1" ] &&
            [ "$(inspect '{{.HostConfig.ReadonlyRootfs}}' "$container")" = true ] &&
            [[ $(awk '$5 == "/" { print $6 }' "/proc/$program/mountinfo" 2>/dev/null) == ro,* ]]
        check $? "$what: no capabilities, no new privileges, read-only" \
            "bounding, effective, no_new_privs: $(field "$program" CapBnd) $(field "$program" CapEff) $(field "$program" NoNewPrivs); read-only: $(inspect '{{.HostConfig.ReadonlyRootfs}}' "$container"), / mounted $(awk '$5 == "/" { print $6 }' "/proc/$program/mountinfo" 2>&1)"
    fi

    # Busy: for three seconds it runs or waits for a CPU, or waits in its
    # write while the engine's log reader empties its pipe (on a crowded
    # machine a starved reader holds it up for a good part of a second), and
    # never sleeps, as the process tests judge it (watch_activity); and it
    # has one thread.
    busy=$(watch_activity "$program" 3) && [ "$(field "$program" Threads)" = 1 ]
    check $? "$what: keeps one core busy" "$busy; $(field "$program" Threads) threads"

    log_checks "$what" "$container" "$options"
}

# Where the engine keeps CONTAINER's log, and how many bytes its files
# (the log and those rotated out of it) hold on disk.
log_path() {
    if [ "${engine[0]##*/}" = docker ]; then
        inspect '{{.LogPath}}' "$1"
    else
        inspect '{{.HostConfig.LogConfig.Path}}' "$1"
    fi
}
log_bytes() {
    [ -n "$1" ] || { echo 0; return; }
    stat -c %s -- "$1" "$1".* 2>/dev/null | awk '{ bytes += $1 } END { print bytes + 0 }'
}
# The engines read a log's sizes (k, m, g) as powers of 1000.
size_bytes() {
    awk -v size="$1" 'BEGIN { n = size + 0; unit = tolower(substr(size, length(size)))
        if (size !~ /^[0-9]+[kmg]?$/) exit 1
        print n * (unit == "k" ? 1e3 : unit == "m" ? 1e6 : unit == "g" ? 1e9 : 1) }'
}
log_option() { sed -n "s/.*--log-opt $1=\([^ ]*\).*/\1/p" <<<"$2"; } # NAME OPTIONS

# CONTAINER's log as its OPTIONS keep it. With --log-driver none: nothing,
# the engine says that it has no log to show, and no file of it is on disk.
# Otherwise `logs` shows whole lines, from Starting on; with a capped log
# (--log-opt max-size=SIZE --log-opt max-file=N), whose oldest lines are
# rotated away, Starting with them, whole lines of the program's; and then,
# while the program writes more than SIZE × N bytes of lines (the log's
# records, which wrap each line, outweigh them), its files on disk in the
# engine's data root never hold more than about SIZE × N: 5% more, since a
# file is rotated once a record has taken it past SIZE.
log_checks() {
    local what=$1 container=$2 options=$3 got status path size files cap start wrote=0 most=0 now samples=0
    path=$(log_path "$container")
    if [[ " $options " == *" --log-driver none "* ]]; then
        got=$("${engine[@]}" logs "$container" 2>&1)
        status=$?
        [ $status -ne 0 ] && ! grep -q '^Another million$' <<<"$got" &&
            [[ $got == *"does not support reading"* || $got == *"'none' log driver"* ]] &&
            [ "$(log_bytes "$path")" = 0 ]
        check $? "$what: ${engine[0]##*/} logs shows nothing, the engine says it keeps no log, and none is on disk" \
            "status $status, it said: $(head -c 200 <<<"$got"); on disk at '$path': $(log_bytes "$path") bytes"
        return
    fi
    size=$(log_option max-size "$options") files=$(log_option max-file "$options")
    "${engine[@]}" logs "$container" >"$work/logs" 2>&1
    awk -v capped="$size" 'NR == 1 && $0 == "Starting" { next }
        NR == 1 && capped == "" || $0 != "Another million" { bad = 1 } END { exit bad || NR < 3 }' "$work/logs" &&
        [ "$(tail -c 1 "$work/logs" | od -An -c | tr -d ' ')" = '\n' ]
    check $? "$what: ${engine[0]##*/} logs shows whole lines${size:+ (its oldest rotated away)}" \
        "$(wc -l <"$work/logs") lines, starting $(head -c 20 "$work/logs" | od -An -c | tr -s ' '), ending $(tail -c 20 "$work/logs" | od -An -c | tr -s ' ')"
    if [ -z "$size" ]; then
        # The records of the program's progress lines, in bytes each, in the
        # engine's default log (Docker's json-file, Podman's k8s-file here):
        # whole records only, the one being written left out.
        local kept='^\{"log":"Another million\\n".*\}$' figure=$record_figure
        if [ "${engine[0]##*/}" != docker ]; then
            kept='^[^ ]+ stdout F Another million$' figure=$podman_record_figure
        fi
        record=$(LC_ALL=C kept=$kept awk '$0 ~ ENVIRON["kept"] { n++; bytes += length($0) + 1 }
            END { if (n >= 100) printf "%.1f %d", bytes / n, n }' "$path")
        awk -v got="${record% *}" -v figure="$figure" 'BEGIN { exit !(got != "" && (got - figure) ^ 2 <= 4) }'
        check $? "$what: its log's records are README's about $figure bytes each, within 2${record:+ (${record% *} over ${record#* } records)}" \
            "${record:-too few records} in '$path'"
    fi
    [ -n "$size" ] || return 0

    [[ $files =~ ^[0-9]+$ ]] || files=1
    cap=$(($(size_bytes "$size" || echo 0) * files))
    start=$(written "$program")
    # Samples as often as wait_until looks, for a minute at most: the
    # program writes that many bytes in a few seconds, unless a starved log
    # reader holds it. No engine command between them: on a busy machine
    # one can take a second.
    wait_until 60 "$what to write more than $cap bytes of lines" log_sampled_past_cap
    [ "$wrote" -gt "$cap" ] && [ "$most" -gt 0 ] && [ "$most" -le $((cap * 105 / 100)) ]
    check $? "$what: while it wrote $wrote bytes of lines, more than $size × $files, its log's files held at most $most bytes, about $size × $files or less" \
        "it wrote $wrote bytes of lines; its log's files (at '$path') held up to $most bytes, over $samples samples; $(status_of "$container")"
}

# One sample of log_checks' (its path, program, start and cap): the log's
# size, the most seen so far, and what the program has written; true once
# that is past the cap, or the program has gone.
log_sampled_past_cap() {
    now=$(log_bytes "$path")
    samples=$((samples + 1))
    [ "$now" -le "$most" ] || most=$now
    wrote=$(($(written "$program") - start))
    [ "$wrote" -gt "$cap" ] || [ ! -e "/proc/$program" ]
}

# How long after STARTED (date +%s%N) CONTAINER ended, "N ms" (or "not
# ended", where it runs on): by the time the engine noted its end, not by
# how long the engine's command took to tidy up after it. It is shown, not
# checked: on a crowded machine the engine's command alone may take a
# second or two to start. That the program ends within 2 s of its SIGTERM
# is what `stop -t 2` checks: past those 2 s the engine would send SIGKILL,
# and the status would be 137.
ended_after() {
    local finished
    if [ "$(inspect '{{.State.Running}}' "$2")" = true ]; then
        echo "not ended"
        return
    fi
    finished=$(inspect '{{json .State.FinishedAt}}' "$2" | tr -d '"')
    finished=$(date -d "$finished" +%s%N 2>/dev/null) || finished=$(date +%s%N)
    echo "$(((finished - $1) / 1000000)) ms"
}

# The cgroups of a container, or of a pod, as the engine made it, noted
# (note_cgroups, scripts/check-image): should the check be killed before
# the engine removes them, the check outside its namespaces does.
note_cgroup() {
    cgroups_of "$(inspect '{{.State.Pid}}' "$1")" | note_cgroups
}
# Waits until CONTAINER has written two lines, or has stopped running: as
# its log shows them, or where OPTIONS keep no log, as the program's writes
# count them ("Starting\nAnother million\n").
await_lines() {
    local counted=(lines_of "$1") least=2
    if [[ " ${2:-} " == *" --log-driver none "* ]]; then
        counted=(written_by "$1") least=25
    fi
    wait_until 60 "two lines of $1" lines_or_end "$1"
    [ "$(status_of "$1")" = "running 0" ] && [ "$("${counted[@]}")" -ge $least ]
}
lines_or_end() { # container; await_lines' count and least
    [ "$("${counted[@]}")" -ge "$least" ] || [ "$(status_of "$1")" != "running 0" ]
}
written_by() {
    local bytes
    bytes=$(written "$(program_of "$1")")
    echo "${bytes:-0}"
}

# Whether the README's figures for a log's growth (the fact NAME: a record's
# bytes, lines a second, bytes a second and an hour) agree with one another,
# each taken as any value its last significant figure allows (3,200: 3,150
# to 3,250).
growth_agrees() { # NAME
    local growth sums
    growth=$(readme_fact "$1")
    sums=$(awk -v figures="${growth//,/}" '
        function half(x) { return x ~ /\./ ? 0.5 / 10 ^ (length(x) - index(x, ".")) : 0.5 * 10 ^ (match(x, /0+$/) ? RLENGTH : 0) }
        function overlap(low1, high1, low2, high2) { return low1 <= high2 && low2 <= high1 }
        BEGIN { unit["kB"] = unit["KB"] = 1e3; unit["MB"] = 1e6; unit["GB"] = 1e9; unit["TB"] = 1e12
            if (split(figures, f, " ") != 6) exit 1
            b = f[1]; r = f[2]; s = f[3] * unit[f[4]]; ds = half(f[3]) * unit[f[4]]; h = f[5] * unit[f[6]]; dh = half(f[5]) * unit[f[6]]
            printf "%d B × %d lines come to %.3g %s a second, %s %s a second to %.3g %s an hour", b, r, b * r / unit[f[4]], f[4], f[3], f[4], s * 3600 / unit[f[6]], f[6]
            exit !(overlap((b - half(b)) * (r - half(r)), (b + half(b)) * (r + half(r)), s - ds, s + ds) &&
                overlap((s - ds) * 3600, (s + ds) * 3600, h - dh, h + dh)) }')
    check $? "README: $1 agrees with itself: $sums" \
        "README gives (a record's bytes, lines a second, a second, an hour): ${growth:-no such sentence under Log growth}"
}

# The table of cases, from the README: its lines for the log, its figures
# for the log's growth, and the user and statuses it gives. Read once, for
# both engines.
engine_cases_read() {
    local no_log_line capped_line size files got figure fact
    # The README's lines for the log (Log growth): none, and one capped at
    # 10m × 2. That cap takes minutes to fill at the 277 KB a second the log
    # grows by, so the same line runs with the same options at 100k × 2,
    # which fills in a second or so, and log_checks measures that the files on
    # disk stay within about that; that the README's figure ("at most about
    # 20 MB") is max-size × max-file is read from its line itself.
    no_log_line=$(readme_line "docker run -d --log-driver none ")
    check $? "README: \"$no_log_line\" (docker run -d --log-driver none)" "no such line under Containers"
    no_log=$(run_options "$no_log_line")
    capped_line=$(readme_line "docker run -d --log-opt max-size=")
    check $? "README: \"$capped_line\" (docker run -d with a capped log)" "no such line under Containers"
    capped=$(run_options "$capped_line")
    size=$(size_bytes "$(log_option max-size "$capped")") files=$(log_option max-file "$capped")
    [[ $files =~ ^[0-9]+$ ]] || files=0
    got=$((${size:-0} * files))
    figure=$(sed -n 's/.*# at most about \([0-9][0-9]*\) MB$/\1/p' <<<"$capped_line")
    [ -n "$figure" ] && [ "$got" = $((figure * 1000000)) ] && [[ $capped == *--log-opt\ max-file=* ]]
    check $? "README: the capped log's figure, about ${figure:-?} MB, is its max-size × max-file ($got bytes)" \
        "options '$capped', figure '${figure}' MB"
    capped=$(sed 's/max-size=[^ ]*/max-size=100k/; s/max-file=[^ ]*/max-file=2/' <<<"$capped")
    # The README's figures for the logs' growth (Docker's json-file,
    # Podman's k8s-file, the journal): a record's bytes (which log_checks
    # measures on the engines' logs), the lines a second and the bytes a
    # second and an hour they come to. The rates are one machine's, never a
    # test's; the figures must agree with one another.
    for fact in docker-log-growth podman-log-growth journal-growth; do
        growth_agrees "$fact"
    done
    record_figure=$(readme_fact docker-log-growth) && record_figure=${record_figure%% *}
    podman_record_figure=$(readme_fact podman-log-growth) && podman_record_figure=${podman_record_figure%% *}

    # The user and the statuses the README gives under Containers, which the
    # cases below must see (a sentence the README no longer has gives none, and
    # the cases fail with it).
    user=$(readme_fact image-user)
    stopped=$(readme_fact docker-stop-status)
    by_int=$(readme_fact kill-int-status)
    by_hup=$(readme_fact kill-hup-status)
    by_kill=$(readme_fact plain-kill-status)

    # How each container is ended, the exit status that must follow, and how it
    # is run: the same cases for both engines, "hardened" standing for the
    # options of the README's hardened line for the engine.
    cases=(
        "stop ${stopped:-none}"
        "INT ${by_int:-none}"
        "HUP ${by_hup:-none}"
        "KILL ${by_kill:-none}"
        "stop ${stopped:-none} hardened"
        "INT ${by_int:-none} hardened"
        "stop ${stopped:-none} ${no_log:---log-driver-from-the-readme}"
        "stop ${stopped:-none} ${capped:---log-opt-from-the-readme}"
    )
}

# One container at a time: each keeps a core busy, and the containers'
# cgroups weigh as much as all the check's own processes together, which on
# two cores could starve the engine's commands for minutes.
hardened=
run_cases() {
    local i how status options container what took got started network
    watch_activity_built
    hardened=$(run_options "$(readme_line "${engine[0]##*/} run --rm --read-only ")")
    check $? "README: the hardened line for ${engine[0]##*/}, its options: $hardened" "no \"${engine[0]##*/} run --rm --read-only ... $reference\" under Containers"
    for i in "${!cases[@]}"; do
        read -r how status options <<<"${cases[$i]}"
        [ "$options" != hardened ] || options=$hardened
        # The check's Docker engine has no bridge (--bridge=none): its
        # containers have no network but their own loopback as they are, so
        # they run as the README prints them. Podman's would get one.
        network=(--network none)
        [ "${engine[0]##*/}" != docker ] && [[ " $options " != *" --network "* ]] || network=()
        container=heartbeat-$i
        what="${engine[0]##*/} run -d ${options:-as it is}, then $how"
        # Word splitting is wanted: the options are words.
        # shellcheck disable=SC2086
        "${engine[@]}" run -d --name "$container" "${network[@]}" $options "$reference" >/dev/null
        note_cgroup "$container"
        await_lines "$container" "$options"
        check $? "$what: it starts and counts" "$(status_of "$container"); its log: $("${engine[@]}" logs "$container" 2>&1 | head -c 200)"
        running_checks "$what" "$container" "$options"

        started=$(date +%s%N)
        if [ "$how" = stop ]; then
            "${engine[@]}" stop -t 2 "$container" >/dev/null
        elif [ "$how" = KILL ]; then
            "${engine[@]}" kill "$container" >/dev/null # plain: the engine's own signal
            timeout 20 "${engine[@]}" wait "$container" >/dev/null
        else
            "${engine[@]}" kill --signal "$how" "$container" >/dev/null
            timeout 20 "${engine[@]}" wait "$container" >/dev/null
        fi
        took=$(ended_after "$started" "$container")
        got=$(status_of "$container")
        if [ "$how" = stop ]; then
            [ "$got" = "exited $status" ]
            check $? "$what: stop -t 2 ends it within 2 s of its SIGTERM, status $status ($took after the stop)" \
                "$got, $took after the stop"
        else
            how="kill --signal $how"
            [ "$how" != "kill --signal KILL" ] || how="kill (SIGKILL, the engine's own)"
            [ "$got" = "exited $status" ]
            check $? "$what: $how ends it, status $status" "$got, $took after the signal"
        fi
        "${engine[@]}" rm -f "$container" >/dev/null
    done
}

# The engine's checks: the image it loads as the README says, the image it
# pulls from the check's registry (once the registry has it: pushed), the
# table of cases. ENGINE_start sets engine; the parts are named for the
# engine ("Docker: the image loaded", ...).
engine_checks() { # docker or podman
    local what=${1^}
    check_part "$what: the image loaded" "image inspect" "gives exactly"
    "$1_start"
    "$1_load"
    image_checks
    if [ -n "$pushed" ]; then
        check_part "$what: the image from the registry" "$1 pull" "image inspect $pushed" "gives exactly"
        # Docker takes a registry on 127.0.0.1 on plain HTTP as it is;
        # Podman is told so by its registries.conf (podman_start).
        "${engine[@]}" pull -q "$pushed" >/dev/null 2>"$work/$1/pull.log"
        check $? "$1 pull $pushed" "$(tail -n 3 "$work/$1/pull.log")"
        image_checks "$pushed"
        # The Kubernetes example pulls it again, as a node does.
        "${engine[@]}" rmi "$pushed" >/dev/null
    fi
    check_part "$what: the table of cases" "the hardened line" "it starts and counts" "ends it"
    run_cases
}

