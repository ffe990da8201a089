# shellcheck shell=bash
# The Kubernetes example as the packages ship it (made from the version and
# packaging/kubernetes/heartbeat.yaml.in), run by Podman with podman kube
# play as the README says, with the image loaded and then from the
# check's registry, as a cluster runs it: the log starts with the first
# lines; the manifest's user, read-only root, capabilities,
# no-new-privileges and CPU and memory limits are applied (read from podman
# inspect and from /proc); stopping the pod gives SIGTERM's status within
# 2 s; and podman kube down leaves no container, pod, mount, cgroup or
# process behind. Then kubectl's line, held to its form (no cluster here),
# and the manifest against Kubernetes' schema and the README's figures.
manifest=
# The status the README gives for a stopped pod.
pod_stopped=$(readme_fact pod-stop-status)
# The stop timeout Podman gives the played container, which the README says
# is Podman's own default rather than the manifest's grace period.
kube_stop_timeout=$(readme_fact kube-stop-timeout)

# The pod's cgroup folders, in every hierarchy, innermost first.
pod_cgroup=
pod_cgroups() {
    [[ $pod_cgroup == /libpod_parent/?* ]] || return 0
    find /sys/fs/cgroup -mindepth 2 -depth -type d -path "*$pod_cgroup*" 2>/dev/null
}
# The README's lines for the example, run as printed in the manifest's
# folder (but for stop's -t 2, which makes the 2 s a check): kube play,
# logs -f for the first bytes, pod stop and kube down, on the pod and the
# container they name. The pod's processes (its containers' and their
# monitors'), its cgroup and its folders, noted while it runs: none may
# outlive podman kube down.
kube_play() {
    local manifest=$1 play=() logs=() stop=() down=() pod container ids pid first got took started left=() path gone
    readme_words play "podman kube play " && readme_words logs "podman logs -f " &&
        readme_words stop "podman pod stop " && readme_words down "podman kube down "
    check $? "README: the example's lines: ${play[*]}; ${logs[*]}; ${stop[*]}; ${down[*]}" \
        "not all four under Containers: podman kube play, podman logs -f, podman pod stop, podman kube down"
    [ ${#down[@]} -gt 0 ] || return
    (cd "$(dirname "$manifest")" && "${podman[@]}" "${play[@]:1}") >"$work/podman/play.log" 2>&1
    check $? "in $(dirname "$manifest"): ${play[*]}" "$(tail -n 5 "$work/podman/play.log")"
    pod=$("${podman[@]}" pod ps -q --no-trunc)
    [ -z "$pod" ] || pod_cgroup=$("${podman[@]}" pod inspect -f '{{.CgroupPath}}' "$pod")
    echo "$pod_cgroup" | note_cgroups
    container=$("${podman[@]}" ps -a --filter "pod=$pod" --format '{{.Names}} {{.IsInfra}}' | awk '$2 == "false" { print $1 }')
    [ -n "$pod" ] && [ "$(wc -w <<<"$container")" = 1 ]
    check $? "podman kube play $manifest: one pod, one container" "pod '$pod', containers '$container'"
    [ -n "$pod" ] && [ "$(wc -w <<<"$container")" = 1 ] || return
    got="$("${podman[@]}" pod inspect -f '{{.Name}}' "$pod") $container"
    [ "$got" = "${stop[-1]} ${logs[-1]}" ]
    check $? "the pod and its container are those the README's lines name: ${stop[-1]}, ${logs[-1]}" "they are $got"

    # The verdict is the reader's: podman logs ends by the pipe it closes.
    first=$(timeout 60 "${podman[@]}" "${logs[@]:1}" 2>&1 | first_lines_exact; exit "${PIPESTATUS[1]}")
    check $? "${logs[*]}: exactly \"Starting\\nAnother million\\n\" first" \
        "$(status_of "$container"), its log: $first"
    [ "$(status_of "$container")" = "running 0" ] || return

    # What the manifest asks for, as podman applied it: its security
    # contexts, then one CPU and 16 MiB.
    got=$(inspect '{{.Config.User}} {{.HostConfig.ReadonlyRootfs}} {{json .EffectiveCaps}} {{json .BoundingCaps}} {{json .HostConfig.SecurityOpt}}' "$container")
    echo "    podman inspect: user, read-only, effective and bounding capabilities, security options: $got"
    [ "$got" = "$user:$user true null null [\"no-new-privileges\"]" ]
    check $? "podman inspect $container: user $user:$user, read-only, no capabilities, no-new-privileges" \
        "user, read-only, effective and bounding capabilities, security options: $got"
    got=$(inspect '{{.Config.StopTimeout}}' "$container")
    [ "$got" = "${kube_stop_timeout:-none}" ]
    check $? "podman inspect $container: StopTimeout $got s, as the README says (Podman's default, not the manifest's grace period)" \
        "StopTimeout $got, the README says ${kube_stop_timeout:-nothing}"
    got=$(inspect '{{.HostConfig.CpuQuota}}/{{.HostConfig.CpuPeriod}} {{.HostConfig.Memory}}' "$container")
    echo "    podman inspect: CPU quota/period, memory: $got"
    [ "$got" = "100000/100000 16777216" ]
    check $? "podman inspect $container: a CPU quota of 100000/100000 and 16 MiB of memory" "CPU quota/period, memory: $got"
    running_checks "$container" "$container" "$hardened"
    got=$(cgroup_limits "$program")
    echo "    /proc/$program/cgroup: CPU quota/period, memory: $got"
    [ "$got" = "100000/100000 16777216" ]
    check $? "$container: its cgroups, from /proc: a CPU quota of 100000/100000 and 16 MiB of memory" "CPU quota/period, memory: $got"

    ids="$(inspect '{{.State.ConmonPid}} {{.State.Pid}}' "$container") $program"
    ids+=" $(inspect '{{.State.ConmonPid}} {{.State.Pid}}' "$("${podman[@]}" pod inspect -f '{{.InfraContainerID}}' "$pod")")"

    started=$(date +%s%N)
    stop=("${stop[@]:0:3}" -t 2 "${stop[@]:3}")
    "${podman[@]}" "${stop[@]:1}" >/dev/null
    took=$(ended_after "$started" "$container")
    got=$(status_of "$container")
    echo "    ${stop[*]}: $got, $took after the stop; the command took $((($(date +%s%N) - started) / 1000000)) ms"
    [ "$got" = "exited ${pod_stopped:-none}" ]
    check $? "${stop[*]} ends it within 2 s of its SIGTERM, status ${pod_stopped:-none} (the README's)" "$got, $took after the stop"

    (cd "$(dirname "$manifest")" && "${podman[@]}" "${down[@]:1}") >"$work/podman/down.log" 2>&1
    check $? "in $(dirname "$manifest"): ${down[*]}" "$(tail -n 5 "$work/podman/down.log")"
    got="$("${podman[@]}" ps -aq)$("${podman[@]}" pod ps -q)"
    [ -z "$got" ]
    check $? "podman kube down leaves no container and no pod" "left: $got"
    gone=true
    for pid in $ids; do
        # A pid of the pod's that is in use again is another process.
        if [ -e "/proc/$pid" ] && [ "$(awk '{ print $3 }' "/proc/$pid/stat" 2>/dev/null)" != Z ]; then gone=false; fi
    done
    # Processes and mounts of the check's podman, and the pod's cgroups that
    # still hold a process or its limits. (On cgroup v1, podman leaves the
    # pod's empty folder in the hierarchies with no controller, name=systemd
    # and the unified one: cleanup removes those.)
    mapfile -t left < <(podman_processes | sed 's/^/process /'; mounts_under "$work/podman"
        for path in $(pod_cgroups); do
            [ ! -s "$path/cgroup.procs" ] && [ ! -e "$path/cpu.max" ] && [ ! -e "$path/cpu.cfs_quota_us" ] &&
                [ ! -e "$path/memory.max" ] && [ ! -e "$path/memory.limit_in_bytes" ] || echo "$path"
        done)
    $gone && [ -n "$pod_cgroup" ] && [ ${#left[@]} -eq 0 ]
    check $? "podman kube down leaves no process, mount or cgroup of the pod" \
        "the pod's processes ($ids) all gone: $gone; its cgroup '$pod_cgroup'; still there: ${left[*]}"
}

# A process's CPU quota/period and memory limit, read from its cgroups:
# cgroup v1's controllers, or cgroup v2's one hierarchy.
cgroup_limits() {
    local pid=$1 v1 v2 quota period memory
    mount_of() {
        awk -v want="$1" '{ split($0, halves, " - "); split(halves[1], before, " "); split(halves[2], after, " ")
            if (after[1] == "cgroup2" && want == "" || after[1] == "cgroup" && ("," after[3] ",") ~ ("," want ","))
                { print before[5]; exit } }' /proc/self/mountinfo
    }
    if v1=$(awk -F: '$2 ~ /(^|,)cpu(,|$)/ { print $3 }' "/proc/$pid/cgroup") && [ -n "$v1" ]; then
        quota=$(cat "$(mount_of cpu)$v1/cpu.cfs_quota_us")
        period=$(cat "$(mount_of cpu)$v1/cpu.cfs_period_us")
        memory=$(cat "$(mount_of memory)$(awk -F: '$2 ~ /(^|,)memory(,|$)/ { print $3 }' "/proc/$pid/cgroup")/memory.limit_in_bytes")
    else
        v2=$(awk -F: '$1 == 0 { print $3 }' "/proc/$pid/cgroup")
        read -r quota period <"$(mount_of "")$v2/cpu.max"
        memory=$(cat "$(mount_of "")$v2/memory.max")
    fi 2>&1
    echo "$quota/$period $memory"
}

# The two parts of the example run: loaded, then from the registry. Podman
# has been started (podman_start) and holds the image loaded.
kubernetes_checks() {
    local left examples
    check_part "the Kubernetes example, loaded" "one pod, one container" "exactly \"Starting" "ends it within" \
        "leaves no process"
    examples=$(shipped_docs "$work/shipped")
    check $? "the Kubernetes example, from this machine's tarball in dist/ (shipped_docs)"
    manifest=$examples/heartbeat.yaml
    echo "=== The Kubernetes example, run by Podman: podman kube play $manifest"
    kube_play "$manifest"
    if [ -n "$pushed" ]; then
        check_part "the Kubernetes example, from the registry" "pulled $pushed from the registry" \
            "one pod, one container" "exactly \"Starting" "ends it within"
        echo "=== The Kubernetes example from the registry, as a cluster runs it: image $pushed"
        # Whatever the first pod left, should it have failed, goes first: the
        # pod has the same name.
        podman_stop
        sed "s|^\( *image:\) $reference\$|\1 $pushed|" "$manifest" >"$work/heartbeat.yaml"
        grep -q "^ *image: $pushed\$" "$work/heartbeat.yaml" && ! "${podman[@]}" image exists "$pushed"
        check $? "$manifest, its image: $pushed, in a copy; podman does not hold that image" "$(grep 'image:' "$work/heartbeat.yaml")"
        kube_play "$work/heartbeat.yaml"
        "${podman[@]}" image exists "$pushed"
        check $? "podman kube play pulled $pushed from the registry"
    fi
    # Whatever failed above, podman's containers and pods are removed, and
    # nothing of theirs may be left running or mounted.
    podman_stop
    mapfile -t left < <(podman_processes | sed 's/^/process /'; mounts_under "$work/podman")
    [ ${#left[@]} -eq 0 ]
    check $? "podman's containers and pods removed: none of their processes or mounts is left" "still there: ${left[*]}"
}

kubectl_checks() {
    local line words=()
    check_part "kubectl's line" "is kubectl apply -f FILE"
    # kubectl needs a cluster, which the check has not: the README's line is
    # held to the form kubectl documents, kubectl apply -f FILE, FILE the
    # example's name as the packages ship it.
    line=$(readme_line "kubectl ")
    read -ra words <<<"$line"
    [ "${words[*]:0:3}" = "kubectl apply -f" ] && [ ${#words[@]} -eq 4 ] && [ -f "${manifest%/*}/${words[3]}" ]
    check $? "README: \"$line\" is kubectl apply -f FILE, FILE an example the packages ship (no cluster here to run it)" \
        "${line:-no kubectl line under Containers}: not that form, or no such file"
}

kubernetes_schema_checks() {
    check_part "the Kubernetes example's schema" "nothing an API server refuses"
    echo "=== The Kubernetes example, against Kubernetes' schema (python3-kubernetes)"
    tests/shipped/check_kubernetes.py --image "$reference" --readme docs/containers.md "$manifest"
    check $? "$manifest: valid, nothing an API server refuses (its selector, its namespace, no node pinned), and as its comments say (above)"
}
