# shellcheck shell=bash
# A Docker engine of the check's own (Debian's docker.io): its socket, data
# and configuration in the check's folder, no bridge, no iptables. Started,
# given the image as the README says for its version, and stopped, for the
# engine checks (engine.sh).
# docker.io's, whatever else is on the PATH, and never waiting for ever: a
# command that waits for the engine to converge (`service scale`, `stack
# deploy`) waits as long as a broken image keeps it from it.
docker=docker
docker() { within "$engine_deadline" /usr/bin/docker "$@"; }

# Starts dockerd with its socket, data, state and log in FOLDER, and any
# options given (its store), and waits until it answers: run through net, a
# network namespace's nsenter for Swarm mode (compose.sh), or as it is. Sets
# DOCKER_HOST for the client and dockerd_pid.
dockerd_pid=
docker_folder=
net=()
dockerd_up() { # FOLDER [OPTION...]
    docker_folder=$1
    export DOCKER_HOST=unix://$1/docker.sock DOCKER_CONFIG=$1/client
    "${net[@]}" /usr/sbin/dockerd "${@:2}" --iptables=false --ip6tables=false --bridge=none \
        --data-root "$1/data" --exec-root "$1/exec" -H "$DOCKER_HOST" \
        --pidfile "$1/docker.pid" >"$1/dockerd.log" 2>&1 &
    dockerd_pid=$!
    wait_until 60 "the Docker engine (pid $dockerd_pid) to answer" docker_answers_or_ended
    if ! "$docker" version >/dev/null 2>&1; then
        tail -n 30 "$1/dockerd.log"
        fail "the Docker engine did not start; its log ends as above"
    fi
}

# Starts the engine, and has the engine checks talk to it. Docker 25 and
# later get the README's daemon.json.
containerd_store=false
docker_start() {
    local store line
    echo "=== A Docker engine of the check's own, in $work/docker"
    mkdir -p "$work/docker"
    # Docker 25 and later keep their images in containerd's store as the
    # README's daemon.json turns it on, which docker load needs to read an OCI
    # layout; its storage of the check's own is containerd's native
    # snapshotter, its graph driver's vfs otherwise.
    store=(--storage-driver=vfs)
    containerd_store=false
    if [ "$(/usr/sbin/dockerd --version | sed -n 's/^Docker version \([0-9]*\)\..*/\1/p')" -ge 25 ]; then
        line=$(readme_line '{"features": {"containerd-snapshotter": true}}')
        check $? "README: \"$line\" (daemon.json)" "no such line under Containers"
        echo "$line" >"$work/docker/daemon.json"
        store=(--config-file "$work/docker/daemon.json" --storage-driver=native) containerd_store=true
    else
        # Docker 20.10 has no containerd store: the last release's run takes
        # the line (later_engines); here it is held to the form Docker documents
        # for daemon.json, a JSON object that turns the feature on.
        line=$(readme_line '{"features": ')
        python3 -c 'import json, sys; sys.exit(json.loads(sys.argv[1]) != {"features": {"containerd-snapshotter": True}})' "$line" 2>/dev/null
        check $? "README: \"$line\" (daemon.json) turns on containerd-snapshotter, as Docker documents it" "no such JSON line under Containers"
    fi
    dockerd_up "$work/docker" "${store[@]}"
    docker_version=$("$docker" version --format '{{.Server.Version}}')
    echo "    Docker $docker_version, pid $dockerd_pid"
    engine=("$docker")
}

# The engine answers, or has ended: the wait for it to start is over.
docker_answers_or_ended() {
    "$docker" version >/dev/null 2>&1 || job_ended "$dockerd_pid"
}

# The README's `docker load -i` line, as printed, in dist/. With
# containerd's store the engine must take the archive's whole index under
# the image's name; with its graph driver's it must fail as the README says,
# looking for files of Docker's own format, and skopeo copies this machine's
# platform from the archive into it instead.
docker_load() {
    local line words=() loaded status index got
    line=$(readme_line "docker load -i ")
    check $? "README: \"$line\" (docker load -i)" "no such line under Containers"
    read -ra words <<<"$line"
    loaded=$(cd "$(dirname "$image")" && "$docker" "${words[@]:1}" 2>&1)
    status=$?
    if $containerd_store; then
        index=$(tar -xOf "$image" index.json | python3 -c 'import json, sys; print(json.load(sys.stdin)["manifests"][0]["digest"])')
        got=$("$docker" image inspect -f '{{.Id}}' "$reference" 2>&1)
        [ $status -eq 0 ] && [ "$loaded" = "Loaded image: $reference" ] && [ "$got" = "$index" ]
        check $? "in dist/: $line: $reference, the archive's index $index" "status $status: $loaded; its id: $got"
        [ $status -eq 0 ] || fail "the README's $line did not load $image into Docker $docker_version"
    else
        [ $status -ne 0 ] && [[ $loaded == *"/docker-import-"*": no such file or directory" ]]
        check $? "in dist/: $line fails, as the README says of Docker $docker_version: $loaded" "status $status: $loaded"
        # The README's line for such a Docker (Install), as printed, in dist/,
        # told the check's engine's socket.
        line=$(readme_line "skopeo copy oci-archive:") && [[ $line == *" docker-daemon:"* ]]
        check $? "README: \"$line\" (skopeo copy to docker-daemon:)" "no such line under Install"
        read -ra words <<<"${line/#skopeo copy /skopeo copy --quiet --dest-daemon-host $DOCKER_HOST }"
        (cd "$(dirname "$image")" && "${words[@]}") >"$work/docker/copy.log" 2>&1
        status=$?
        check $status "in dist/: ${words[*]}" "$(tail -n 3 "$work/docker/copy.log")"
        [ $status -eq 0 ] || fail "the README's $line did not load $image into Docker $docker_version"
    fi
    docker_readme_lines
}

# The README's run whose reader goes (| head -n 3): the client ends by the
# broken pipe and the container may go on counting, which the README's ps
# line must then list and its stop line (a shell's, for its $(...)) end: no
# container is left, its --rm done.
docker_holds_none() { [ -z "$("$docker" ps -aq)" ]; }
docker_readme_lines() {
    local line words=() got status left listed
    line=$(readme_line "docker run --rm $reference | head -n 3")
    check $? "README: \"$line\" (a reader that goes)" "no such line under Stop and uninstall"
    got=$(within 60 /usr/bin/docker run --rm "$reference" 2>"$work/docker/head.log" | head -n 3)
    status=${PIPESTATUS[0]}
    [ "$got" = "$(printf 'Starting\nAnother million\nAnother million')" ]
    check $? "$line: three lines, then the client ends (status $status): $(tail -n 1 "$work/docker/head.log")" \
        "lines $(od -An -c <<<"$got" | tr -s ' ' | head -c 120); $(tail -n 2 "$work/docker/head.log")"
    left="none left"
    [ -z "$("$docker" ps -q)" ] || left="one left counting, the client's status $status"
    line=$(readme_line "docker ps --filter ancestor=")
    check $? "README: \"$line\" (the copies left)" "no such line under Stop and uninstall"
    read -ra words <<<"${line%%#*}"
    listed=$("$docker" "${words[@]:1}" -q --no-trunc)
    [ "$listed" = "$("$docker" ps -q --no-trunc)" ]
    check $? "${words[*]} lists the copy left counting, if any ($left)" \
        "it lists '$listed'; running: $("$docker" ps --format '{{.Names}} {{.Image}}' | paste -sd ' ')"
    line=$(readme_line "docker stop \$(docker ps -q --filter ancestor=")
    check $? "README: \"$line\" (stops them)" "no such line under Stop and uninstall"
    # As a user's shell runs it, with Debian's docker first on its PATH and
    # told the check's engine's socket (DOCKER_HOST).
    line=${line%%#*} && line=${line%"${line##*[! ]}"}
    PATH=/usr/bin:$PATH timeout 60 bash -c "$line" >/dev/null 2>"$work/docker/stop.log"
    wait_until 10 "the stopped container's removal" docker_holds_none
    check $? "$line: no container is left, running or not ($left before)" \
        "left: $("$docker" ps -a --format '{{.Names}} {{.Status}}' | paste -sd ' '); $(tail -n 2 "$work/docker/stop.log")"
}

# Ends the engine and its containers, by its pid.
docker_stop() {
    local left
    if [ -n "$dockerd_pid" ] && kill -0 "$dockerd_pid" 2>/dev/null; then
        mapfile -t left < <("$docker" ps -aq 2>/dev/null)
        [ ${#left[@]} -eq 0 ] || timeout 60 "$docker" rm -f "${left[@]}" >/dev/null 2>&1
        kill -TERM "$dockerd_pid"
        wait_until 30 "the Docker engine (pid $dockerd_pid) to end" job_ended "$dockerd_pid"
        kill -KILL "$dockerd_pid" 2>/dev/null
        wait "$dockerd_pid" 2>/dev/null
    fi
    dockerd_pid=
    # The engine's own containerd ends with it; if the engine was killed, it
    # is ended here, by the pid it left.
    local containerd_pid
    [ -n "$docker_folder" ] || return 0
    containerd_pid=$(cat "$docker_folder/exec/containerd/containerd.pid" 2>/dev/null)
    if [ -n "$containerd_pid" ] && grep -qF "$docker_folder" "/proc/$containerd_pid/cmdline" 2>/dev/null; then
        kill -KILL "$containerd_pid"
    fi
}
