# shellcheck shell=bash
# Podman, rootful, on storage of the check's own: --root, --runroot,
# containers.conf, storage.conf and registries.conf in the check's folder,
# never the machine's. Set up, given the image by the README's line, and
# its containers and pods removed, for the engine checks (engine.sh) and the
# Kubernetes example (kubernetes.sh).
podman_binary=podman
podman() { within "$engine_deadline" /usr/bin/podman "$@"; }

# Sets podman, the engine's command line, and has the engine checks talk to
# it. The check's registry (registry.sh), if it runs, is known to it.
podman=()
podman_start() {
    echo "=== Podman, on storage of the check's own, in $work/podman"
    # Podman would take Docker's client folder for its credentials.
    unset DOCKER_HOST DOCKER_CONFIG
    # Its configuration is the check's alone: the machine's containers.conf,
    # storage.conf and registries.conf are not read. Root here may lack
    # CAP_SYS_RESOURCE, so the containers get limits no higher than root's own,
    # rather than podman's raised defaults, which it could not set.
    mkdir -p "$work/podman/tmp"
    cat >"$work/podman/containers.conf" <<CONF
[containers]
default_ulimits = ["nofile=1024:1024", "nproc=4096:4096"]
log_driver = "k8s-file"
[engine]
image_copy_tmp_dir = "$work/podman/tmp"
CONF
    cat >"$work/podman/storage.conf" <<CONF
[storage]
driver = "vfs"
graphroot = "$work/podman/root"
runroot = "$work/podman/runroot"
CONF
    # The check's registry speaks plain HTTP, as a node's runtime is told in
    # its registries.conf.
    echo 'unqualified-search-registries = []' >"$work/podman/registries.conf"
    [ -z "$registry" ] || printf '[[registry]]\nlocation = "%s"\ninsecure = true\n' "$registry" >>"$work/podman/registries.conf"
    export CONTAINERS_CONF=$work/podman/containers.conf CONTAINERS_STORAGE_CONF=$work/podman/storage.conf
    export CONTAINERS_REGISTRIES_CONF=$work/podman/registries.conf
    # Podman 5 (Debian 13) warns on every command of a machine with cgroup v1,
    # on standard error, which the checks read with the command's output.
    export PODMAN_IGNORE_CGROUPSV1_WARNING=1
    podman=("$podman_binary" --root "$work/podman/root" --runroot "$work/podman/runroot" --tmpdir "$work/podman/tmp"
        --cgroup-manager cgroupfs --runtime runc --events-backend file)
    echo "    Podman $("${podman[@]}" version --format '{{.Client.Version}}')"
    engine=("${podman[@]}")
}

# The README's `podman load -i` line, as printed, in dist/.
podman_load() {
    local line words=() loaded
    line=$(readme_line "podman load -i ")
    check $? "README: \"$line\" (podman load -i)" "no such line under Install"
    read -ra words <<<"$line"
    loaded=$(cd "$(dirname "$image")" && "${podman[@]}" "${words[@]:1}" 2>"$work/podman/load.log")
    [ "$loaded" = "Loaded image: docker.io/library/$reference" ]
    check $? "in dist/: $line: $reference" "$loaded; $(tail -n 3 "$work/podman/load.log")"
    podman_readme_lines
}

# The README's Podman lines that need the image loaded and nothing else:
# the version in its labels; and a run whose reader goes (| head -n 3),
# which ends podman by the broken pipe, with one of the statuses the README
# gives, and may leave the container counting (as podman dies by SIGPIPE,
# before its --rm), which the README's ps line must then list and its stop
# line end: no container is left.
podman_holds_none() { [ -z "$("${podman[@]}" ps -aq)" ]; }
podman_readme_lines() {
    local line words=() got status statuses left listed
    line=$(readme_line "podman image inspect --format ")
    check $? "README: \"$line\" (the image's version label)" "no such line under Use"
    # The line's words as a shell reads them (its format is quoted), never
    # run by a shell.
    mapfile -t words < <(python3 -c 'import shlex, sys; print("\n".join(shlex.split(sys.argv[1])))' "$line")
    got=$("${podman[@]}" "${words[@]:1}" 2>&1)
    [ "$got" = "$version" ]
    check $? "$line: $version" "it printed: $(head -c 200 <<<"$got")"

    line=$(readme_line "podman run --rm --network none $reference | head -n 3")
    check $? "README: \"$line\" (a reader that goes)" "no such line under Containers"
    got=$(timeout 60 "${podman[@]}" run --rm --network none "$reference" 2>"$work/podman/head.log" | head -n 3)
    status=${PIPESTATUS[0]}
    statuses=" $(readme_fact podman-reader-gone) "
    [ "$got" = "$(printf 'Starting\nAnother million\nAnother million')" ] && [[ $statuses == *" $status "* ]]
    check $? "$line: three lines, then podman ends with status $status, one of the README's ($statuses)" \
        "status $status, lines $(od -An -c <<<"$got" | tr -s ' ' | head -c 120); $(tail -n 2 "$work/podman/head.log")"
    # Where --rm came, podman removed the container before it ended.
    left="none left"
    [ -z "$("${podman[@]}" ps -q)" ] || left="one left counting, podman's status $status"
    line=$(readme_line "podman ps --filter ancestor=")
    check $? "README: \"$line\" (the copies left)" "no such line under Containers"
    read -ra words <<<"${line%%#*}"
    listed=$("${podman[@]}" "${words[@]:1}" --format '{{.ID}}' --no-trunc)
    [ "$listed" = "$("${podman[@]}" ps -q --no-trunc)" ]
    check $? "${words[*]} lists the copy left counting, if any ($left)" \
        "it lists '$listed'; running: $("${podman[@]}" ps --format '{{.Names}} {{.Image}}' | paste -sd ' ')"
    line=$(readme_line "podman stop --filter ancestor=")
    check $? "README: \"$line\" (stops them)" "no such line under Containers"
    read -ra words <<<"${line%%#*}"
    timeout 60 "${podman[@]}" "${words[@]:1}" >/dev/null
    # Its --rm is done by the container's cleanup, a moment after the stop.
    wait_until 10 "the stopped container's removal" podman_holds_none
    check $? "${words[*]}: no container is left, running or not" "left: $("${podman[@]}" ps -a --format '{{.Names}} {{.Status}}' | paste -sd ' ')"
}

# Podman runs no daemon: what it leaves running are its conmon monitors,
# each started with the check's own folders on its command line, and their
# containers. podman removes those it can; whatever is left is ended by
# pid. (Command lines are read in the shell itself: a grep would find its
# own.)
podman_processes() {
    local file line
    for file in /proc/[0-9]*/cmdline; do
        line=$(tr '\0' ' ' <"$file" 2>/dev/null) || continue
        if [[ $line == *"$work/podman/"* ]]; then
            file=${file#/proc/}
            echo "${file%/cmdline}"
        fi
    done
}
# Removes the containers and pods, and ends whatever of theirs is left.
podman_stop() {
    [ ${#podman[@]} -gt 0 ] || return 0
    timeout 60 "${podman[@]}" pod rm -a -f -t 0 >/dev/null 2>&1
    timeout 60 "${podman[@]}" rm -a -f -t 0 >/dev/null 2>&1
    local pid
    for pid in $(podman_processes); do kill -KILL "$pid" 2>/dev/null; done
}

# Debian's docker-registry on 127.0.0.1, on a port the kernel picks (two
# checks side by side never meet), its storage in the folder, ended by its
# pid (or, killed, with the check's namespaces). It sets registry to its
