"""The checks of the container image scripts/package left in dist/, the way
users run it, with the engines they run it with, each on storage of the
check's own and with no network set up (scripts/check-image runs them, in
namespaces of their own: machinery/engines.py). What is costly to make is a
fixture here: the dist/ folder, each engine, the registry, the loaded image.

    --image-engines   the engine checks alone, as the last release's root
                      runs them (test_later_engines.py), Compose with them
    --image-work      the check's folder (short: the engines' sockets live
                      in it); its cgroup notes are its engine-cgroups
    --image-dist      the folder of the release files (dist/)
    --image-kubernetes-example
                      the Kubernetes example to hold to its schema, where
                      no tarball of dist/ carries it (ctest's build)
"""
import os
import shutil
from pathlib import Path

import pytest

from containers import NAME, TAKEN, VERSION, docker_store, load_docker, load_podman, push
from machinery import targets
from machinery.engines import end_dockerd, end_podman, start_dockerd, start_podman, unmount_under
from machinery.handoffs import DIST
from machinery.registry import start_registry
from machinery.run import end, run

LATER_ONLY = "image_later_only"


def pytest_addoption(parser):
    group = parser.getgroup("image")
    group.addoption("--image-engines", action="store_true", help="the engine checks alone")
    group.addoption("--image-work", help="the check's folder")
    group.addoption("--image-dist", default=str(DIST), help="the folder of the release files")
    group.addoption("--image-kubernetes-example", help="the Kubernetes example to hold to its schema")


def pytest_configure(config):
    config.addinivalue_line("markers", f"{LATER_ONLY}: made with the last release's engines alone "
                            "(Debian 13's docker-compose gives `docker compose`)")
    config.addinivalue_line("markers", "readme_lines_last: counts the README lines every other check took")


def pytest_ignore_collect(collection_path, config):
    """The Kubernetes example's schema is no engine's check, and the last
    release's root has no Kubernetes client to read it with."""
    return True if config.getoption("--image-engines") and collection_path.name == "test_kubernetes_schema.py" \
        else None


def pytest_collection_modifyitems(config, items):
    """With --image-engines, the engine checks alone; without, those that
    only the last release's engines make are left to its run. The check of
    the README's lines comes last: it counts the lines every other took."""
    engines = config.getoption("--image-engines")
    kept = [item for item in items if (item.get_closest_marker("engine") is not None if engines
                                       else item.get_closest_marker(LATER_ONLY) is None)]
    deselected = [item for item in items if item not in kept]
    if deselected:
        config.hook.pytest_deselected(items=deselected)
    kept.sort(key=lambda item: item.get_closest_marker("readme_lines_last") is not None)
    items[:] = kept


@pytest.fixture(scope="session", autouse=True)
def _readme_lines_noted(record_testsuite_property):
    """The README lines the checks took, as properties of the run's JUnit
    file: the run of the last release's engines hands them back so."""
    yield
    for line in sorted(TAKEN):
        record_testsuite_property("readme-line", line)


# --- what the checks take -------------------------------------------------

# The engines and what they need, Swarm mode's registry (skopeo,
# docker-registry) in a network namespace of its own (ip, nsenter) among
# them; outside the last release's root, tini for PID 1 outside a container.
TOOLS = ["/usr/sbin/dockerd", "/usr/bin/docker", "/usr/bin/podman", "runc", "skopeo", "docker-registry", "ip",
         "nsenter", "gpg"]


@pytest.fixture(scope="session")
def work(request, tmp_path_factory):
    """The check's folder: --image-work's, else one of pytest's. Every check
    that takes it needs root and the engines' tools."""
    if os.geteuid() != 0:
        pytest.fail("run it as root: it starts container engines of its own")
    tools = TOOLS + ([] if request.config.getoption("--image-engines") else ["catatonit", "tini"])
    missing = [tool for tool in tools if shutil.which(tool) is None]
    if missing:
        pytest.fail(f"{', '.join(missing)} missing: scripts/install-test-tools installs it")
    given = request.config.getoption("--image-work")
    folder = Path(given) if given else tmp_path_factory.mktemp("image")
    folder.mkdir(parents=True, exist_ok=True)
    os.environ["TMPDIR"] = str(folder / "tmp")
    (folder / "tmp").mkdir(exist_ok=True)
    yield folder
    unmount_under(folder)


@pytest.fixture(scope="session")
def cgroup_notes(work):
    return work / "engine-cgroups"


@pytest.fixture(scope="session")
def dist(request):
    """The release files, the image's archive among them."""
    folder = Path(request.config.getoption("--image-dist")).absolute()
    image = folder / f"{NAME}-{VERSION}-oci.tar"
    if not image.is_file():
        pytest.fail(f"no {image}: run scripts/package first")
    return folder


@pytest.fixture(scope="session")
def image(dist):
    return dist / f"{NAME}-{VERSION}-oci.tar"


@pytest.fixture(scope="session")
def platform():
    """This machine's CPU, as targets.tsv names its image's platform."""
    architecture = run(["dpkg", "--print-architecture"], capture=True, within=60).stdout.strip()
    row = next((row for row in targets.rows() if row["deb"] == architecture), None)
    if row is None or row["oci"] == "-":
        pytest.fail(f"targets.tsv names no image for {architecture}")
    return row["oci"]


@pytest.fixture(scope="session")
def registry(work):
    """The check's registry: its address, 127.0.0.1:PORT."""
    process, address = start_registry(work / "registry")
    yield address
    end(process)


@pytest.fixture(scope="session")
def pushed(registry, image, work):
    """The README's line for a cluster, `skopeo copy --all ...
    docker://REGISTRY/...`, as printed, REGISTRY the check's, on plain HTTP
    by the flag the README gives such a registry: what it did, and the name
    pulled from the registry."""
    return push(image, registry, work / "registry")


@pytest.fixture(scope="session")
def docker(work):
    """A Docker engine of the check's own, Docker 25 and later with the
    README's daemon.json (docker_store holds the README to it)."""
    engine = start_dockerd(work / "docker", *docker_store(work / "docker"))
    yield engine
    end_dockerd(engine)


@pytest.fixture(scope="session")
def podman(work):
    """Podman, on storage of the check's own; a check that takes the
    registry makes it known to it (trust_registry)."""
    engine = start_podman(work / "podman")
    yield engine
    end_podman(engine)


@pytest.fixture(scope="session")
def loaded_docker(docker, image):
    load_docker(docker, image)
    return docker


@pytest.fixture(scope="session")
def loaded_podman(podman, image):
    load_podman(podman, image)
    return podman


@pytest.fixture(scope="module", params=["docker", "podman"])
def engine(request):
    """Docker, then Podman."""
    return request.getfixturevalue(request.param)
