"""Each engine's image pulled from the check's registry, once it holds the
archive (test_registry.py): inspected and run as the loaded one is. The last
release's engines run with no registry of the check's: they make these
checks with the loaded image alone."""
import pytest

from containers import image_checks
from machinery.engines import ask, trust_registry

pytestmark = pytest.mark.root


@pytest.fixture(scope="module")
def pulled(engine, pushed, registry):
    """The image pulled from the check's registry: Docker takes a registry
    on 127.0.0.1 on plain HTTP as it is; Podman is told so by its
    registries.conf. The Kubernetes example pulls it again, as a node does,
    so it goes afterwards."""
    if engine.name == "podman":
        trust_registry(engine.folder, registry)
    assert pushed["pushed"], "the registry holds no image: nothing pushed (test_registry.py)"
    done = ask(engine, "pull", "-q", pushed["pushed"], check=False)
    yield pushed["pushed"], done
    ask(engine, "rmi", pushed["pushed"], check=False)


def test_pull(engine, pulled):
    name, done = pulled
    assert done.returncode == 0, f"{engine.name} pull {name}: {done.stderr[-300:]}"


def test_image_pulled(engine, pulled, platform):
    image_checks(engine, pulled[0], platform)
