# shellcheck shell=bash
# A registry of the check's own (Debian's docker-registry, on 127.0.0.1):
# it takes the archive by the README's `skopeo copy --all` line, and its
# index must list every platform. The engines pull their own CPU's image
# from it (engine.sh), and the Kubernetes example runs from it
# (kubernetes.sh): both once pushed is set.

# Debian's docker-registry on 127.0.0.1, on a port the kernel picks (two
# checks side by side never meet), its storage in the folder, ended by its
# pid (or, killed, with the check's namespaces). It sets registry to its
# address, 127.0.0.1:PORT. Swarm mode (compose.sh) starts one of its own in
# its network namespace, in a FOLDER of its own, its commands run through net
# (docker.sh).
registry=
registry_pid=
registry_folder=
start_registry() { # FOLDER
    registry_folder=$1
    mkdir -p "$registry_folder"
    cat >"$registry_folder/config.yml" <<CONF
version: 0.1
log:
  level: warn
storage:
  filesystem:
    rootdirectory: $registry_folder/storage
http:
  addr: 127.0.0.1:0
CONF
    "${net[@]}" docker-registry serve "$registry_folder/config.yml" >"$registry_folder/registry.log" 2>&1 &
    registry_pid=$!
    wait_until 30 "the registry (pid $registry_pid) to listen" registry_listening_or_ended
    if [ -z "$registry" ]; then
        tail -n 20 "$registry_folder/registry.log"
        fail "the registry did not start; its log ends as above"
    fi
}
# The registry's address once it listens: the wait for it is over then, or
# once it has ended.
registry_listening_or_ended() {
    registry=$("${net[@]}" ss -Hltnp | awk -v pid="pid=$registry_pid," 'index($0, pid) { print $4; exit }')
    [ -n "$registry" ] || ! kill -0 "$registry_pid" 2>/dev/null
}
stop_registry() {
    [ -n "$registry_pid" ] || return 0
    kill -TERM "$registry_pid" 2>/dev/null
    wait "$registry_pid" 2>/dev/null
    registry_pid=
}

# Platforms and manifests of an image index read from standard input, one
# "PLATFORM DIGEST" a line, the platform as targets.tsv names it; of what is
# no index, what it is.
index_platforms() {
    python3 -c 'import json, sys
top = json.load(sys.stdin)
if "manifests" not in top:
    print("no index but", top.get("mediaType"))
for m in top.get("manifests", []):
    p = m.get("platform", {})
    print("/".join(filter(None, (p.get("os"), p.get("architecture"), p.get("variant")))), m.get("digest"))' | sort
}

# The README's line for a cluster, `skopeo copy ... docker://REGISTRY/...`,
# as printed, REGISTRY being the check's; the registry speaks plain HTTP,
# so it takes the flag the README gives for such a registry. Then the
# registry's index under that name: every platform of the archive, under
# its name in targets.tsv, with the archive's own manifest. It sets pushed
# to the name pulled from the registry.
pushed=
push_image() {
    local line words=() got want found=0
    line=$(readme_line "skopeo copy --all oci-archive:") && [[ $line == *docker://REGISTRY/* ]] || found=1
    check $found "README: \"$line\" (skopeo copy to docker://REGISTRY/)" "no such line under Containers"
    # With no line there is nothing to push: the parts that take the image
    # from the registry find none, and say so.
    [ $found -eq 0 ] || return
    if ! readme_fact plain-http-registry >/dev/null; then
        check 1 "README: a registry on plain HTTP takes --dest-tls-verify=false" "the README no longer says so"
        return
    fi
    line=${line//REGISTRY/$registry}
    read -ra words <<<"${line/#skopeo copy /skopeo copy --dest-tls-verify=false }"
    (cd "$(dirname "$image")" && "${net[@]}" "${words[@]}") >"$registry_folder/copy.log" 2>&1
    check $? "in dist/: ${words[*]}" "$(tail -n 3 "$registry_folder/copy.log")"
    pushed=${words[-1]#docker://}
    want=$(skopeo inspect --raw "oci-archive:$image:$version" | index_platforms)
    got=$("${net[@]}" skopeo inspect --raw --tls-verify=false "docker://$pushed" 2>&1 | index_platforms 2>&1)
    [ -n "$got" ] && [ "$got" = "$want" ] &&
        [ "$(cut -d ' ' -f 1 <<<"$got")" = "$(target_columns oci | grep -vx -- - | sort)" ]
    check $? "skopeo inspect --raw docker://$pushed: the archive's index, every platform of targets.tsv ($(wc -l <<<"$got")), each with its manifest" \
        "the registry's: $(paste -sd ' ' <<<"$got"); the archive's: $(paste -sd ' ' <<<"$want")"
}

# The part: the registry started, and the archive pushed to it.
registry_checks() {
    check_part "the registry" "skopeo inspect --raw"
    echo "=== A registry of the check's own, on 127.0.0.1, in $work/registry"
    start_registry "$work/registry"
    echo "    docker-registry $(docker-registry --version | awk '{ print $NF }'), on $registry, pid $registry_pid"
    push_image
}
