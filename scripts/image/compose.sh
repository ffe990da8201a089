# shellcheck shell=bash
# The compose file (packaging/compose/, as it ships), run by the README's lines as
# printed: by Docker Compose on the engine that has loaded the image
# (Debian 13's docker-compose gives `docker compose`), and by Swarm mode, a
# swarm of the check's own whose stack takes the image from a registry of
# its own, as a cluster of several machines would. Each copy is judged
# from outside (copies_checks): tini as PID 1, user 65534, no capability,
# no new privileges where the engine applies them, read-only, nothing
# writable but what the engine gives every container, no network where the
# engine applies network_mode, a cgroup quota of one CPU and 16 MiB, every
# CPU the engine may use, no CPU reserved, no log, busy. The number of
# copies is the README's, counted among the running containers, never read
# from the file. Then the files made wrong (wrong_compose) must be refused.
compose_file="" compose_copies="" swarm_copies=""
# The compose file as it ships, beside the README in this machine's
# tarball in dist/ (shipped_docs), made from the version; and the copies
# the README says its lines run, Compose's and Swarm's.
compose_file_shipped() {
    local docs said
    [ -z "$compose_file" ] || return 0
    docs=$(shipped_docs "$work/shipped") && compose_file=$docs/compose.yaml && [ -f "$compose_file" ]
    check $? "the compose file, from this machine's tarball in dist/ (shipped_docs)"
    said=$(readme_fact compose-copies) && compose_copies=$(number_of "$said") &&
        said="$said; $(readme_fact swarm-replicas)" && swarm_copies=$(number_of "${said#*; }")
    check $? "README: docker compose up -d runs ${compose_copies:-?} copies, the stack ${swarm_copies:-?} replicas ($said)"
}
number_of() { case $1 in one) echo 1 ;; two) echo 2 ;; three) echo 3 ;; four) echo 4 ;; five) echo 5 ;; *) return 1 ;; esac; }

# What a container of the engine's may write to, as the README's hardened
# `docker run --rm --read-only ...` line runs a copy on it (IMAGE): the
# mounts every container is given, which a copy of the compose file may
# have too, and no others.
engine_writable=() engine_writable_of=
writable_mounts() { awk '$6 ~ /^rw(,|$)/ { print $5 }' "/proc/$1/mountinfo" 2>/dev/null | sort -u; }
engine_writable_read() { # IMAGE
    local options container=heartbeat-reference
    [ "$engine_writable_of" != "$dockerd_pid" ] || return 0
    options=$(run_options "$(readme_line "docker run --rm --read-only ")")
    # Word splitting is wanted: the options are words.
    # shellcheck disable=SC2086
    "$docker" run -d --name "$container" $options "$1" >/dev/null
    note_cgroup "$container"
    await_lines "$container" "$options" && mapfile -t engine_writable < <(writable_mounts "$(program_of "$container")")
    check $? "docker run -d $options $1 (the README's hardened line), writable in its copy: ${engine_writable[*]:-nothing}" \
        "$(status_of "$container")"
    "$docker" rm -f "$container" >/dev/null
    engine_writable_of=$dockerd_pid
}

# Each running copy: WHAT, the security options the engine said it ignores
# (Swarm mode: security_opt), then the containers. The file pins no CPU:
# the engine gives a copy no cpuset, and it may use every CPU the engine
# may, or more (a run pinned to some CPUs hands them on to the engine, and
# a cgroup v1 cpuset may widen them again), so the kernel may spread the
# copies; a file that pins them all to one CPU fails here.
copies_checks() {
    local what=$1 ignored=$2 container name cpus got privileges=1 service
    shift 2
    [[ $ignored == *security_opt* ]] && privileges=0
    cpus=$(field "$dockerd_pid" Cpus_allowed_list)
    for container in "$@"; do
        name=$(inspect '{{.Name}}' "$container")
        name="$what, ${name#/}"
        note_cgroup "$container"
        await_lines "$container" "--log-driver none"
        check $? "$name: it starts and counts" "$(status_of "$container")"
        # tini and the program, their user, busy, and no log.
        running_checks "$name" "$container" "--log-driver none"
        got="$(field "$program" CapBnd) $(field "$program" CapEff) $(field "$program" NoNewPrivs) $(inspect '{{.HostConfig.ReadonlyRootfs}}' "$container") $(awk '$5 == "/" { print substr($6, 1, 2) }' "/proc/$program/mountinfo" 2>/dev/null)"
        [ "$got" = "0000000000000000 0000000000000000 $privileges true ro" ]
        check $? "$name: no capabilities, no_new_privs $privileges$([ $privileges = 1 ] || echo " (the engine ignores security_opt, as it said)"), read-only" \
            "bounding, effective, no_new_privs, read-only, / mounted: $got"
        got=$(comm -23 <(writable_mounts "$program") <(printf '%s\n' "${engine_writable[@]}") | paste -sd ' ')
        [ -z "$got" ] && [ -n "$engine_writable_of" ] && grep -q . "/proc/$program/mountinfo" 2>/dev/null
        check $? "$name: nothing writable in its mounts (/proc/PID/mountinfo) but what the engine gives every container" \
            "writable too: ${got:-nothing}; every container's: ${engine_writable[*]:-none read}"
        # Its network devices, as its namespace holds them.
        got=$(awk 'NR > 2 { sub(":", "", $1); print $1 }' "/proc/$program/net/dev" 2>/dev/null | sort | paste -sd ' ')
        if [[ $ignored == *network_mode* ]]; then
            [ -n "$(readme_fact swarm-network 2>/dev/null)" ] && [ -n "$got" ]
            check $? "$name: on the stack's network ($got): the engine ignores network_mode, as it said and the README says" \
                "the README does not say so, or it has no network device: '$got'"
        else
            [ "$got" = lo ]
            check $? "$name: no network: its namespace holds lo alone" "its network devices: $got"
        fi
        service=$(inspect '{{index .Config.Labels "com.docker.swarm.service.id"}}' "$container")
        if [ -n "$service" ] && [ "$service" != "<no value>" ]; then
            got=$("$docker" service inspect -f '{{json .Spec.TaskTemplate.Resources.Reservations}}' "$service" 2>&1)
            [ "$got" = "{}" ] || [ "$got" = null ]
            check $? "$name: its service reserves no CPU or memory (as Swarm applied its settings)" "it reserves $got"
        fi
        got="$(cgroup_limits "$program") $(grace_of "$container")"
        [ "$got" = "100000/100000 16777216 2" ]
        check $? "$name: its cgroups, from /proc: a CPU quota of 100000/100000 and 16 MiB of memory; a 2 s grace" \
            "CPU quota/period, memory, stop timeout: $got"
        got="$(inspect '{{.HostConfig.CpusetCpus}}' "$container")/$(field "$program" Cpus_allowed_list)"
        [ -n "$cpus" ] && [ "${got%%/*}" = "" ] && [ -z "$(comm -23 <(cpu_list "$cpus" | sort) <(cpu_list "${got#*/}" | sort))" ]
        check $? "$name: no cpuset, and it may use every CPU the engine may ($cpus), none pinned" \
            "its cpuset '${got%%/*}'; it may use CPUs ${got#*/}"
    done
}

# A copy's grace period, in seconds: its container's, or, in Swarm mode,
# its service's, which the engine gives each stop of its tasks.
grace_of() {
    local service
    service=$(inspect '{{index .Config.Labels "com.docker.swarm.service.id"}}' "$1")
    if [ -n "$service" ] && [ "$service" != "<no value>" ]; then
        "$docker" service inspect -f '{{json .Spec.TaskTemplate.ContainerSpec.StopGracePeriod}}' "$service" |
            awk '{ print $1 / 1e9 }'
    else
        inspect '{{.Config.StopTimeout}}' "$1"
    fi
}

# A wrong file's copies, judged by a check (COMMAND, copies_checks or
# compose_running_checks) in a subshell, whose verdicts count for nothing
# here: they must fail, saying WORDS.
refused() { # WHAT WORDS COMMAND...
    local what=$1 words=$2 said
    said=$("${@:3}" 2>&1)
    grep '^FAILED: ' <<<"$said" | grep -qF -- "$words"
    check $? "refused, $what: $(grep '^FAILED: ' <<<"$said" | grep -F -- "$words" | head -n 1)" \
        "let through, without a failure that says '$words': $(grep -c '^ok: ' <<<"$said") passed, $(grep '^FAILED: ' <<<"$said" | head -n 2)"
}
# The compose file made wrong in a folder of its own, each way a row:
# its name, what it is, and the words of the failure that must refuse it.
# Its network is the machine's own (host): the check's engines make no
# network device on the machine.
wrong_composes=(
    "root|whose copies run as root|run as user and group"
    "one-cpu|whose copies share CPU 0|no cpuset, and it may use every CPU the engine may"
    "one-copy|of one copy where the README says two|copies, as the README says"
    "network|whose copies join a network|no network: its namespace holds lo alone"
    "tmpfs|that gives each copy a writable tmpfs|nothing writable in its mounts"
    "reserved|that reserves a whole CPU for each copy|reserves no CPU or memory"
)
wrong_compose() { # FOLDER ROW IMAGE
    mkdir -p "$1"
    case $2 in
    root) sed 's/^\( *user:\) .*/\1 "0:0"/' ;;
    one-cpu) sed 's/^\( *\)read_only: true$/&\n\1cpuset: "0"/' ;;
    one-copy) sed 's/^\( *replicas:\) .*/\1 1/' ;;
    network) sed 's/^\( *network_mode:\) none$/\1 host/' ;;
    tmpfs) sed 's/^\( *\)read_only: true$/&\n\1tmpfs: [\/tmp]/' ;;
    reserved) sed 's/^\( *\)resources:$/&\n\1  reservations:\n\1    cpus: "1"/' ;;
    esac <"$compose_file" | sed "s|^\( *image:\) .*|\1 $3|" >"$1/compose.yaml"
    ! cmp -s "$1/compose.yaml" <(sed "s|^\( *image:\) .*|\1 $3|" "$compose_file") || echo "wrong_compose: $2 changed nothing" >&2
}
wrong_row() { IFS='|' read -r row_name row_what row_words <<<"$1"; } # ROW of wrong_composes

# The copies running in a compose file's folder: as many as the README says
# (COPIES), ${ps[*]} showing them running; each judged by copies_checks
# unless "counted" alone.
compose_running_checks() { # FOLDER COPIES [counted]
    local containers=() listed
    mapfile -t containers < <(cd "$1" && "$docker" compose ps -q)
    listed=$(cd "$1" && "$docker" "${ps[@]:1}" --format '{{.State}}' 2>&1 | grep -c '^running$')
    [ ${#containers[@]} = "$2" ] && [ "$listed" = "$2" ]
    check $? "in $1: $2 copies, as the README says, which ${ps[*]} shows running" \
        "${#containers[@]} containers; ${ps[*]} shows $listed running"
    [ "${3:-}" = counted ] || copies_checks "docker compose" "" "${containers[@]}"
}
# The README's scale line, after up -d: SERVICE COPIES, run in FOLDER.
compose_scaled_checks() { # FOLDER SERVICE COPIES
    (cd "$1" && "$docker" "${up[@]:1}" --scale "$2=$3") >"$work/compose-scale.log" 2>&1
    check $? "in $1: ${up[*]} --scale $2=$3 (the README's)" "$(grep -v 'attribute `version` is obsolete' "$work/compose-scale.log" | tail -n 3)"
    compose_running_checks "$1" "$3" counted
}

# Docker Compose: the README's lines in the compose file's folder, on the
# engine that has loaded the image; then the wrong files.
compose_checks() {
    local up=() ps=() stop=() down=() containers=() container started got took row folder service scaled said
    local row_name row_what row_words
    check_part "Docker Compose" "copies, as the README says" "nothing writable in its mounts" "no network" \
        "--scale" "refused, a compose file of one copy"
    compose_file_shipped
    [ -n "$compose_copies" ] || return
    echo "=== Docker Compose: $compose_file, by the README's lines"
    "$docker" compose version
    check $? "docker compose: Docker's Compose plugin is there"
    readme_words up "docker compose up " && readme_words ps "docker compose ps" &&
        readme_words stop "docker compose stop" && readme_words down "docker compose down"
    check $? "README: the Compose lines: ${up[*]}; ${ps[*]}; ${stop[*]}; ${down[*]}" \
        "not all four under Containers: docker compose up, ps, stop and down"
    [ ${#down[@]} -gt 0 ] || return
    in_folder() { (cd "$(dirname "$compose_file")" && "$docker" "$@"); }
    engine_writable_read "$reference"
    in_folder "${up[@]:1}" >"$work/compose-up.log" 2>&1
    check $? "in $(dirname "$compose_file"): ${up[*]}" "$(tail -n 5 "$work/compose-up.log")"
    compose_running_checks "$(dirname "$compose_file")" "$compose_copies"

    # The README's scale line, and the same naming a service the file does
    # not have (a letter more), which must fail.
    read -r service scaled said <<<"$(readme_fact compose-scale)"
    refused "a README whose scale line names a service the file does not have (${service}s)" "--scale ${service}s=" \
        compose_scaled_checks "$(dirname "$compose_file")" "${service}s" "$scaled"
    compose_scaled_checks "$(dirname "$compose_file")" "$service" "$(number_of "$said")"
    mapfile -t containers < <(in_folder compose ps -q)

    # Its stop, as printed, with the file's grace of 2 s: a copy still
    # running then would be killed, with status 137.
    started=$(date +%s%N)
    in_folder "${stop[@]:1}" >"$work/compose-stop.log" 2>&1
    for container in "${containers[@]}"; do
        took=$(ended_after "$started" "$container")
        got=$(status_of "$container")
        [ "$got" = "exited 143" ]
        check $? "${stop[*]}: $(inspect '{{.Name}}' "$container" | tr -d /) ends within its 2 s grace, status 143 ($took after the stop)" \
            "$got, $took after the stop; $(tail -n 3 "$work/compose-stop.log")"
    done
    in_folder "${down[@]:1}" >"$work/compose-down.log" 2>&1
    got=$("$docker" ps -aq)
    [ -z "$got" ]
    check $? "${down[*]}: no container is left" "left: $got; $(tail -n 3 "$work/compose-down.log")"

    for row in "${wrong_composes[@]}"; do
        wrong_row "$row"
        [ "$row_name" != reserved ] || continue # Swarm's alone
        folder=$work/compose-$row_name
        wrong_compose "$folder" "$row_name" "$reference"
        (cd "$folder" && "$docker" compose up -d) >"$folder/up.log" 2>&1
        refused "a compose file $row_what" "$row_words" compose_running_checks "$folder" "$compose_copies"
        (cd "$folder" && "$docker" compose down -t 0) >"$folder/down.log" 2>&1
    done
}

# The engine's Swarm mode, in a network namespace of the check's own: the
# swarm's own network (its bridge, its overlay's devices, its ports on
# 127.0.0.1) is made there, never on the machine's, and goes with the
# check. Its registry is there too, where the engine reaches it.
swarm_start() {
    mkdir -p "$work/swarm/docker" "$work/swarm/stack"
    touch "$work/swarm/net"
    unshare --net="$work/swarm/net" ip link set lo up || fail "no network namespace for the swarm"
    net=(nsenter --net="$work/swarm/net")
    # The check's first registry, if it ran, goes: the swarm's has its own
    # address.
    stop_registry
    start_registry "$work/swarm/registry"
    echo "    docker-registry on $registry, pid $registry_pid"
    push_image
    dockerd_up "$work/swarm/docker" --storage-driver=vfs
    engine=("$docker")
    echo "    Docker $("$docker" version --format '{{.Server.Version}}'), pid $dockerd_pid"
    "$docker" swarm init --advertise-addr 127.0.0.1 --listen-addr 127.0.0.1:0 >"$work/swarm/init.log" 2>&1
    check $? "docker swarm init --advertise-addr 127.0.0.1 --listen-addr 127.0.0.1:0: a swarm of one manager" \
        "$(tail -n 3 "$work/swarm/init.log")"
}
swarm_stop() {
    [ ${#net[@]} -gt 0 ] || return 0
    docker_stop
    stop_registry
    net=()
}

# The running copies of a stack, and the engine's own record of its
# containers' starts or deaths since a time: TIME (ns) CONTAINER STATUS.
stack_copies() { "$docker" ps -q --filter "label=com.docker.stack.namespace=$1" --filter status=running; }
stack_events() { # STACK start|die SINCE (date +%s%N)
    "$docker" events --since "$(($3 / 1000000000)).$(printf %09d $(($3 % 1000000000)))" --until "$(date +%s.%N)" \
        --filter "label=com.docker.stack.namespace=$1" --filter "event=$2" \
        --format '{{.TimeNano}} {{.Actor.ID}} {{index .Actor.Attributes "exitCode"}}'
}
# Waits until STACK runs N copies, for two minutes at most.
stack_gone() { [ -z "$("$docker" ps -aq --filter "label=com.docker.stack.namespace=$1")" ]; } # STACK
copies_are() { [ "$(stack_copies "$1" | wc -l)" = "$2" ]; } # STACK N
await_copies() { wait_until 120 "$2 running copies of the stack $1" copies_are "$1" "$2"; } # STACK N
# Whether the README's service ps line shows N tasks running: the manager
# learns a task's state from its node a moment after the container runs.
tasks_running() { # N, then the line's words (its first, docker, run as this engine)
    [ "$("$docker" "${@:3}" --format '{{.CurrentState}}' 2>/dev/null | grep -c '^Running')" = "$1" ]
}

# Swarm mode: the README's lines, in a folder with a copy of the compose
# file whose image is the registry's; then a stack whose copies run as root.
swarm_checks() {
    local deploy=() ps=() scale=() rm=() stack got started took ignored copies=() first=() copy events scaled listed count
    local row row_name row_what row_words line words=()
    check_part "Swarm mode" "replicas, as the README says" "nothing writable in its mounts" "on the stack's network" \
        "reserves no CPU" "refused, a stack that reserves"
    compose_file_shipped
    [ -n "$swarm_copies" ] || return
    echo "=== Swarm mode: $compose_file, by a swarm of the check's own, in $work/swarm"
    swarm_start
    readme_words deploy "docker stack deploy " && readme_words ps "docker service ps " &&
        readme_words scale "docker service scale " && readme_words rm "docker stack rm "
    check $? "README: the Swarm lines: ${deploy[*]}; ${ps[*]}; ${scale[*]}; ${rm[*]}" \
        "not all four under Containers: docker stack deploy, docker service ps, docker service scale, docker stack rm"
    [ ${#rm[@]} -gt 0 ] && [ -n "$pushed" ] || { swarm_stop; return; }
    stack=${deploy[-1]}
    sed "s|^\( *image:\) $reference\$|\1 $pushed|" "$compose_file" >"$work/swarm/stack/compose.yaml"
    got=$("$docker" image ls -q)
    grep -q "^ *image: $pushed\$" "$work/swarm/stack/compose.yaml" && [ -z "$got" ]
    check $? "$compose_file, its image: $pushed, in a copy; the engine holds no image" \
        "$(grep 'image:' "$work/swarm/stack/compose.yaml"); images held: $got"

    (cd "$work/swarm/stack" && "$docker" "${deploy[@]:1}") >"$work/swarm/deploy.log" 2>&1
    check $? "in a folder with that copy: ${deploy[*]}" "$(tail -n 5 "$work/swarm/deploy.log")"
    ignored=$(sed -n 's/^Ignoring unsupported options: //p' "$work/swarm/deploy.log")
    echo "    it ignores: ${ignored:-nothing}"
    await_copies "$stack" "$swarm_copies"
    wait_until 30 "${ps[*]} to show $swarm_copies running" tasks_running "$swarm_copies" "${ps[@]}"
    mapfile -t copies < <(stack_copies "$stack")
    listed=$("$docker" "${ps[@]:1}" --format '{{.CurrentState}}' 2>&1 | grep -c '^Running')
    got=$(for copy in "${copies[@]}"; do inspect '{{.Config.Image}}' "$copy"; done | sort -u)
    [ ${#copies[@]} = "$swarm_copies" ] && [ "$listed" = "$swarm_copies" ] && [[ $got == "$pushed@sha256:"* ]]
    check $? "${deploy[*]}: $swarm_copies replicas, as the README says, of $pushed, pulled from the registry; ${ps[*]} shows them running" \
        "${#copies[@]} running; ${ps[*]} shows $listed running; their image: $got"
    engine_writable_read "$pushed"
    copies_checks "swarm" "$ignored" "${copies[@]}"

    # Scaled up, as printed (it waits until the copies run), the time taken
    # by the engine's own clock: from the command to the last copy's start.
    scaled=${scale[-1]##*=}
    started=$(date +%s%N)
    "$docker" "${scale[@]:1}" >"$work/swarm/scale.log" 2>&1
    got=$?
    await_copies "$stack" "$scaled"
    first=("${copies[@]}")
    mapfile -t copies < <(stack_copies "$stack")
    events=$(stack_events "$stack" start "$started")
    took=$(awk -v from="$started" '$1 > last { last = $1; n++ } END { if (n) printf "%d", (last - from) / 1e6 }' <<<"$events")
    count=${#copies[@]}
    [ $got = 0 ] && [ "$count" = "$scaled" ] && [ "$(grep -c . <<<"$events")" = $((scaled - swarm_copies)) ]
    check $? "${scale[*]}: $scaled copies, the last started ${took:-?} ms after the command" \
        "status $got, $count running, started: $events; $(tail -n 3 "$work/swarm/scale.log")"
    echo "    scale-up from $swarm_copies to $scaled: the last copy started ${took:-?} ms after the command"
    # The new copies alone: the first were judged above.
    mapfile -t copies < <(printf '%s\n' "${copies[@]}" | grep -vxF -f <(printf '%s\n' "${first[@]}"))
    copies_checks "swarm, scaled" "$ignored" "${copies[@]}"

    # Removed: every copy ends on its SIGTERM (143, as its engine recorded
    # it), and none is left.
    started=$(date +%s%N)
    (cd "$work/swarm/stack" && "$docker" "${rm[@]:1}") >"$work/swarm/rm.log" 2>&1
    got=$?
    wait_until 120 "the stack $stack's containers to go" stack_gone "$stack" || true
    events=$(stack_events "$stack" die "$started")
    took=$(awk -v from="$started" '$1 > last { last = $1; n++ } END { if (n) printf "%d", (last - from) / 1e6 }' <<<"$events")
    [ $got = 0 ] && [ "$(awk '$3 == 143' <<<"$events" | wc -l)" = "$scaled" ] && [ "$(grep -c . <<<"$events")" = "$scaled" ] &&
        [ -z "$("$docker" ps -aq)" ] && [ -z "$("$docker" service ls -q)" ]
    check $? "${rm[*]}: its $scaled copies ended with status 143, the last ${took:-?} ms after the command; no container or service left" \
        "status $got; their deaths: $events; left: $("$docker" ps -a --format '{{.Names}} {{.Status}}' 2>&1) $("$docker" service ls -q 2>&1)"
    echo "    removal of $scaled copies: the last ended ${took:-?} ms after the command"
    # What the removal leaves: the image a swarm pulled by its digest, under
    # the registry's name with no tag, which the README's line (Uninstall),
    # told the check's registry, removes as a user's shell runs it.
    line=$(readme_line "docker rmi \$(docker images -q REGISTRY/")
    check $? "README: \"$line\" (the image a swarm pulled)" "no such line under Stop and uninstall"
    line=${line//REGISTRY/${pushed%%/*}}
    got=$("$docker" image ls --format '{{.Repository}}' | sort -u | paste -sd ' ')
    PATH=/usr/bin:$PATH timeout 60 bash -c "$line" >"$work/swarm/rmi.log" 2>&1
    [ "$got" = "${pushed%:*}" ] && [ -z "$("$docker" image ls -q)" ]
    check $? "$line: the stack's removal left ${pushed%:*} alone, and this removes it" \
        "left before: '$got'; after: $("$docker" image ls --format '{{.Repository}}:{{.Tag}}' | paste -sd ' '); $(tail -n 2 "$work/swarm/rmi.log")"

    for row in "${wrong_composes[@]:0:1}" "${wrong_composes[@]: -1}"; do
        wrong_row "$row"
        wrong_compose "$work/swarm/$row_name" "$row_name" "$pushed"
        (cd "$work/swarm/$row_name" && "$docker" stack deploy -c compose.yaml "$row_name") >"$work/swarm/$row_name/deploy.log" 2>&1
        await_copies "$row_name" "$swarm_copies"
        mapfile -t copies < <(stack_copies "$row_name")
        refused "a stack $row_what" "$row_words" copies_checks "swarm" "$ignored" "${copies[@]}"
        "$docker" stack rm "$row_name" >/dev/null 2>&1
        wait_until 120 "the stack $row_name's containers to go" stack_gone "$row_name" || true
    done
    swarm_stop
}
