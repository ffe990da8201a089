# shellcheck shell=bash
# The last release's engines: in a fresh root of the last release of
# targets.tsv (Debian 13), scripts/in-debian-root/image-engines installs
# its docker.io and Podman and runs scripts/check-image --engines there, on
# a copy of the checkout: the files the engines' checks read (scripts/,
# image/ among them, the README, targets.tsv), the archive and this
# machine's tarball (the examples as they ship), and this
# check's build of child_process/watch_activity (engines_watcher,
# scripts/lib.sh), which runs there as here. The copy is in the
# check's folder, which the root sees as /exchange, and the copy's
# scripts/debian-root unpacks the root in it too: however the check ends,
# the folder's removal removes the root. The cgroups the run there notes
# (engines_cgroups, scripts/lib.sh) are in the copy, for this check to
# remove should both be killed; so are the README's lines it took
# (engines_readme_lines), which this check's last part counts as taken.
later_copy=$work/later
later_engines_checks() { # the root's tarball
    check_part "the last release's engines" "scripts/check-image --engines"
    echo "=== $later_release's engines, in a fresh root of it: scripts/check-image --engines"
    watch_activity_built
    mkdir -p "$later_copy/dist" "$later_copy/build"
    cp -r scripts child_process packaging README.md docs CMakeLists.txt targets.tsv "$later_copy/" &&
        cp "$image" "$(shipped_tarball)" "$later_copy/dist/" && cp "$watch_activity_program" "$(engines_watcher "$later_copy")" &&
        env "$(apt_cache "$(apt_cache)")" \
            "$later_copy/scripts/debian-root" run "$(realpath "$1")" "$later_copy" "$later_copy/scripts/in-debian-root/image-engines"
    check $? "$later_release's docker.io and Podman, in a fresh root of $later_release: scripts/check-image --engines (above)"
}
