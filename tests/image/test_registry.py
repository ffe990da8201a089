"""A registry of the check's own (Debian's docker-registry, on 127.0.0.1)
takes the archive by the README's `skopeo copy --all` line, and its index
must list every platform. The engines pull their own CPU's image from it
(test_pulled.py), and the Kubernetes example runs from it."""
from containers import fact, image_platforms, registry_index


def test_push(pushed):
    assert pushed["line"] and pushed["pushed"], \
        f"README: \"{pushed['line']}\" (skopeo copy to docker://REGISTRY/): no such line under Containers"
    assert fact("plain-http-registry") is not None, \
        "README: a registry on plain HTTP takes --dest-tls-verify=false: the README no longer says so"
    assert pushed["status"] == 0, f"in dist/: {pushed['command']}: {pushed['said']}"


def test_index(pushed):
    """The registry's index under that name: every platform of the archive,
    under its name in targets.tsv, with the archive's own manifest."""
    assert pushed["pushed"], f"no README line pushed the image to the registry: {pushed['line']}"
    got, want = registry_index(pushed)
    assert got and got == want and [line.split()[0] for line in got] == image_platforms(), \
        f"skopeo inspect --raw docker://{pushed['pushed']}: the archive's index, every platform of targets.tsv " \
        f"({len(got)}), each with its manifest: the registry's: {got}; the archive's: {want}"
