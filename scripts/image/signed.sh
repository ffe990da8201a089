# shellcheck shell=bash
# The signed image: the README's maintainer's lines push the archive to a
# registry of the check's own (registry.sh), signed by a release key made
# for the check (an OpenPGP key, as HEARTBEAT_RELEASE_KEY names one: a
# file, no passphrase); the signatures skopeo writes to the folder
# registries.d names are served from 127.0.0.1 as a web server would. Then
# the README's user's lines make this Podman require that key's signature,
# and its pull line takes the image. One table of what the registry and
# the signatures hold: the key's signature pulls, and no signature,
# another key's, the key's for another tag or name, and the key's for
# another digest are each refused, by Podman, with its own message.
#
# The README's lines write /etc/containers and /srv as printed: both are
# the check's own copies, mounted over the machine's in the check's mount
# namespace, and unmounted at the end of the part, so that no other part
# is held to the signatures.

signed=$work/signed
signatures_pid=
signatures=
signed_mounts=()
# skopeo's options before its copy: the rows push by the maintainer's
# registries.d (they run once the user's has replaced it).
skopeo_options=()

# The check's placeholders in a README line, and no sudo (the check is
# root, and Debian's sudo may be absent).
signed_line() { # LINE
    local line=${1//sudo /}
    line=${line//REGISTRY/$registry}
    line=${line//FINGERPRINT/$release_fingerprint}
    echo "${line//SIGNATURES/http://$signatures}"
}
# Runs a README line of the part as printed (signed_line), in FOLDER: a
# podman line with the check's Podman, a skopeo copy with the flag the
# README gives a registry on plain HTTP, the others by a shell; GnuPG's
# keyring is the one named, and the home an empty one, so that no user's
# policy or registries.d is read.
signed_run() { # FOLDER GNUPGHOME LINE
    local line words=()
    line=$(signed_line "$3")
    read -ra words <<<"$line"
    local as=(env GNUPGHOME="$2" HOME="$signed/home" "$(release_key "$signed/release-key.asc")")
    (
        cd "$1" || exit
        case $line in
        "podman "*) "${as[@]}" "${podman[@]}" "${words[@]:1}" ;;
        "skopeo copy "*) "${net[@]}" "${as[@]}" skopeo "${skopeo_options[@]}" copy --dest-tls-verify=false "${words[@]:2}" ;;
        *) "${as[@]}" bash -c "$line" ;;
        esac
    ) >"$signed/run.log" 2>&1
}
signed_key() { # NAME: a key with no passphrase in the check's keyring; its fingerprint
    gpg --homedir "$signed/keys" --batch --quiet --passphrase '' --quick-generate-key "$1 <$1@heartbeat.invalid>" ed25519 sign never 2>/dev/null &&
        gpg --homedir "$signed/keys" --with-colons --list-keys "$1@heartbeat.invalid" 2>/dev/null | awk -F: '$1 == "fpr" { print $10; exit }'
}
signatures_listening_or_ended() {
    signatures=$(ss -Hltnp | awk -v pid="pid=$signatures_pid," 'index($0, pid) { print $4; exit }')
    [ -n "$signatures" ] || ! kill -0 "$signatures_pid" 2>/dev/null
}
signed_stop() {
    [ -z "$signatures_pid" ] || { kill -TERM "$signatures_pid" 2>/dev/null; wait "$signatures_pid" 2>/dev/null; }
    signatures_pid=
    # GnuPG's agents, started by the signing, each for its home.
    local home
    for home in "$signed/keys" "$signed/maintainer"; do
        [ ! -d "$home" ] || gpgconf --homedir "$home" --kill all 2>/dev/null
    done
    [ ${#signed_mounts[@]} -eq 0 ] || umount "${signed_mounts[@]}"
    signed_mounts=()
}

# The README's pull line, as printed: its status, what Podman said but for
# its progress, and whether the image is in its storage then. Nothing is
# left there after it.
signed_pull() {
    local words=()
    signed_run "$signed/home" "$signed/home" "$pull_line"
    pull_status=$?
    read -ra words <<<"$(signed_line "$pull_line")"
    stored=no
    "${podman[@]}" image exists "${words[-1]}" && stored=yes
    pulled=$(grep -v -e '^Trying to pull' -e '^Getting image' -e '^Copying' -e '^Writing manifest' \
        -e '^Storing signatures' -e '^Checking if image' "$signed/run.log" | paste -sd ' ')
    "${podman[@]}" rmi -f "${words[-1]}" >/dev/null 2>&1
}

signed_checks() {
    local started push_lines user_lines line lines=() platform_digest other_digest row how want status
    check_part "Podman: the signed image" "(the maintainer's push, signed)" ": pulled (" "refused, nothing stored"
    echo "=== The signed image: the README's push line signs it, its policy lines make Podman require it"
    echo "    skopeo $(skopeo --version | awk '{ print $NF }')"
    mkdir -p "$signed/home" "$signed/keys" "$signed/maintainer" "$signed/download" "$signed/srv" "$signed/push.d" &&
        chmod 700 "$signed/keys" "$signed/maintainer" &&
        cp -a /etc/containers "$signed/etc" && mount --bind "$signed/etc" /etc/containers &&
        signed_mounts+=(/etc/containers) && mount --bind "$signed/srv" /srv && signed_mounts+=(/srv)
    check $? "/etc/containers and /srv: the check's own copies, mounted over the machine's in its namespace"
    started=
    if [ -z "$registry" ]; then
        started=yes
        start_registry "$work/registry"
        echo "    docker-registry $(docker-registry --version | awk '{ print $NF }'), on $registry, pid $registry_pid"
    fi
    grep -qF "\"$registry\"" "$work/podman/registries.conf" ||
        printf '[[registry]]\nlocation = "%s"\ninsecure = true\n' "$registry" >>"$work/podman/registries.conf"

    # The release key, a file as the maintainer keeps it, its public part as
    # a user downloads it from the release files (scripts/release_key.py's
    # keyring, binary, as apt and gpgv read it too); and another key.
    release_fingerprint=$(signed_key release) && other_fingerprint=$(signed_key other) &&
        gpg --homedir "$signed/keys" --batch --armor --export-secret-keys "$release_fingerprint" >"$signed/release-key.asc" &&
        gpg --homedir "$signed/keys" --batch --export "$release_fingerprint" >"$signed/download/cpu-heartbeat-archive-keyring.gpg"
    check $? "a release key and another one, made for the check (gpg $(gpg --version | awk 'NR == 1 { print $NF }')): $release_fingerprint, $other_fingerprint"

    # The maintainer's lines: the push, signed; then the user's.
    push_lines=("gpg --import " "sudo mkdir -p /etc/containers/registries.d"
        "printf 'docker:\n  REGISTRY/cpu-heartbeat:\n    lookaside-staging: " "skopeo copy --all --sign-by ")
    for line in "${push_lines[@]}"; do
        line=$(readme_line "$line")
        check $? "README: \"$line\" (the maintainer's push, signed)" "no such line under Containers"
        lines+=("$line")
    done
    for line in "${lines[@]}"; do
        if [[ $line == "skopeo copy "* ]]; then
            signed_run "$(dirname "$image")" "$signed/maintainer" "$line"
        else
            signed_run "$signed/home" "$signed/maintainer" "$line"
        fi
        check $? "$(signed_line "$line")" "$(tail -n 3 "$signed/run.log")"
    done
    push_line=${lines[-1]}
    # The folder skopeo wrote the signatures to, served as it is.
    python3 -m http.server --bind 127.0.0.1 --directory /srv/signatures 0 >"$signed/http.log" 2>&1 &
    signatures_pid=$!
    wait_until 30 "the signatures' web server (pid $signatures_pid) to listen" signatures_listening_or_ended
    [ -n "$signatures" ] && [ -n "$(find /srv/signatures -name 'signature-1')" ]
    check $? "/srv/signatures, the signatures skopeo wrote ($(find /srv/signatures -name 'signature-1' | wc -l)), served on $signatures" \
        "$(tail -n 3 "$signed/http.log")"
    # Pushed again, as the rows below do, by the maintainer's registries.d.
    cp /etc/containers/registries.d/*.yaml "$signed/push.d/"

    lines=()
    user_lines=("sudo install -D -m 644 cpu-heartbeat-archive-keyring.gpg " "sudo podman image trust set "
        "sudo mkdir -p /etc/containers/registries.d" "printf 'docker:\n  REGISTRY/cpu-heartbeat:\n    lookaside: "
        "podman pull REGISTRY/")
    for line in "${user_lines[@]}"; do
        line=$(readme_line "$line")
        check $? "README: \"$line\" (Podman made to require the signature)" "no such line under Containers"
        lines+=("$line")
    done
    pull_line=${lines[-1]}
    for line in "${lines[@]::${#lines[@]}-1}"; do
        signed_run "$signed/download" "$signed/home" "$line"
        check $? "$(signed_line "$line")" "$(tail -n 3 "$signed/run.log")"
    done

    # This machine's image in the registry, and another one's.
    platform_digest=$("${net[@]}" skopeo inspect --raw --tls-verify=false "docker://$registry/$name:$version" |
        index_platforms | awk -v p="$platform" '$1 == p { print $2 }')
    other_digest=$("${net[@]}" skopeo inspect --raw --tls-verify=false "docker://$registry/$name:$version" |
        index_platforms | awk -v p="$platform" '$1 != p { print $2; exit }')

    # The table: what the registry and the signatures hold (the README's
    # push line, as printed or changed as the row says), and Podman's
    # verdict on the README's pull line: pulled, or refused with its message.
    local rows=(
        "signed by the release key (the README's lines)|as printed|pulled"
        "unsigned|no --sign-by|A signature was required, but no signature exists"
        "signed by another key|--sign-by OTHER|Invalid GPG signature"
        "signed by the release key for another tag|--sign-identity REGISTRY/$name:1.0.1|Signature for identity $registry/$name:1.0.1 is not accepted"
        "signed by the release key for another name|--sign-identity REGISTRY/heartbeat:$version|Signature for identity $registry/heartbeat:$version is not accepted"
        "the release key's signature of another digest, in place of the image's|another platform's signature|Signature for digest $other_digest does not match"
    )
    for row in "${rows[@]}"; do
        IFS='|' read -r row how want <<<"$row"
        line=$push_line
        case $how in
        "no --sign-by") line=${line/ --sign-by FINGERPRINT/} ;;
        "--sign-by OTHER") line=${line/FINGERPRINT/$other_fingerprint} ;;
        --sign-identity*) line=${line/ --sign-by FINGERPRINT/ --sign-by FINGERPRINT $how} ;;
        esac
        if [ "$how" != "as printed" ]; then
            skopeo_options=(--registries.d "$signed/push.d")
            rm -rf /srv/signatures/* && signed_run "$(dirname "$image")" "$signed/keys" "$line"
            status=$?
            skopeo_options=()
            if [ "$how" = "another platform's signature" ]; then
                cp "/srv/signatures/$name@${other_digest/:/=}/signature-1" "/srv/signatures/$name@${platform_digest/:/=}/signature-1"
                status=$?
            fi
            check $status "$row: $(signed_line "$line")${how:+ ($how)}" "$(tail -n 3 "$signed/run.log")"
        fi
        signed_pull
        if [ "$want" = pulled ]; then
            [ "$pull_status" = 0 ] && [ "$stored" = yes ]
            check $? "$row: $(signed_line "$pull_line"): pulled ($platform, $platform_digest)" \
                "status $pull_status, image stored: $stored; it printed: $pulled"
        # Podman 5 quotes the identity it names, Podman 4.3 does not.
        elif [ "$pull_status" != 0 ] && [ "$stored" = no ] && [[ ${pulled//\"/} == *"Source image rejected: $want"* ]]; then
            check 0 "$row: $(signed_line "$pull_line"): refused, nothing stored: $pulled"
        else
            check 1 "$row: $(signed_line "$pull_line"): refused with \"$want\", nothing stored" \
                "status $pull_status, image stored: $stored; it printed: $pulled"
        fi
    done
    signed_stop
    # A registry started here goes with the part (Swarm mode starts its own).
    [ -z "$started" ] || { stop_registry; registry=; }
}
