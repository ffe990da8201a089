"""The Kubernetes example against the API's own schema, offline, and that
it runs the image the way its comments promise: one whole CPU and a memory
limit, each requested as much as limited, a short grace period, not root,
read-only, no privilege escalation, no capabilities (test_kubernetes.py runs
it with podman kube play and checks what Podman applies).

The schema is the one Kubernetes' Python client (Debian's python3-kubernetes)
is generated from: every model's fields with their types and the fields it
requires. Each object is walked against it strictly: an unknown or misspelt
field, a value of the wrong type or a required field left out is an error,
as the API server's strict field validation makes it. Beside the schema, the
example is held to what an API server refuses and `podman kube play` takes
(a selector that does not select the pods, a namespace never created, a pod
pinned to some nodes, names and labels a cluster cannot store), and those
rules are fed the example made wrong, each just across a rule's line.

The example is one as the packages ship it, made from its .in with the
version: this machine's tarball's in dist/, or the build's
(--image-kubernetes-example, as ctest runs it); it runs the image of the one
version. The figures the README gives for the example it names (its pods,
CPUs, memory and grace period) are those of the file of that name.
"""
import re

import kubernetes.client as models
import pytest
import yaml

from containers import REFERENCE, ROOT
from machinery import readme
from machinery.handoffs import shipped_docs


@pytest.fixture(scope="module")
def example(request, tmp_path_factory):
    given = request.config.getoption("--image-kubernetes-example")
    if given:
        return given
    return str(shipped_docs(tmp_path_factory.mktemp("shipped")) / "heartbeat.yaml")


@pytest.fixture(scope="module")
def documents(example):
    with open(example) as stream:
        found = [document for document in yaml.safe_load_all(stream) if document is not None]
    assert found, f"{example}: holds objects"
    for document in found:
        assert (document.get("apiVersion"), document.get("kind")) == ("apps/v1", "Deployment"), \
            f"{example}: {document.get('kind')}: {document.get('apiVersion')} {document.get('kind')} is not a " \
            "Deployment of apps/v1"
    return found


def errors(value, kind, path):
    """What in value does not fit the schema's type kind."""
    if kind == "object":
        return []
    simple = {"str": str, "int": int, "bool": bool, "float": (int, float), "datetime": str, "date": str}
    if kind in simple:
        ok = isinstance(value, simple[kind]) and not (kind in ("int", "float") and isinstance(value, bool))
        return [] if ok else [f"{path}: {value!r} is not of type {kind}"]
    listed = re.fullmatch(r"list\[(.+)\]", kind)
    if listed:
        if not isinstance(value, list):
            return [f"{path}: is not a list"]
        return [e for i, item in enumerate(value) for e in errors(item, listed.group(1), f"{path}[{i}]")]
    mapped = re.fullmatch(r"dict\(str, (.+)\)", kind)
    if mapped:
        if not isinstance(value, dict):
            return [f"{path}: is not a map"]
        return [e for key, item in value.items() for e in errors(item, mapped.group(1), f"{path}.{key}")]
    model = getattr(models, kind)
    if not isinstance(value, dict):
        return [f"{path}: is not an object ({kind})"]
    field_of = {key: name for name, key in model.attribute_map.items()}
    found = [f"{path}.{key}: no such field in {kind}" for key in value if key not in field_of]
    for key, item in value.items():
        if key in field_of:
            found += errors(item, model.openapi_types[field_of[key]], f"{path}.{key}")
    try:  # the model's own constructor refuses a missing required field
        model(**{field_of[key]: item for key, item in value.items() if key in field_of})
    except (ValueError, TypeError) as error:
        found.append(f"{path}: {kind}: {error}")
    return found


DNS_LABEL = r"[a-z0-9](?:[-a-z0-9]{0,61}[a-z0-9])?"
DNS_SUBDOMAIN = rf"(?=.{{1,253}}$){DNS_LABEL}(?:\.{DNS_LABEL})*"
LABEL_VALUE = r"(?:[A-Za-z0-9](?:[-A-Za-z0-9_.]{0,61}[A-Za-z0-9])?)?"
LABEL_KEY = rf"(?:{DNS_SUBDOMAIN}/)?[A-Za-z0-9](?:[-A-Za-z0-9_.]{{0,61}}[A-Za-z0-9])?"


def api_refusals(document):
    """What an API server refuses of a Deployment the schema takes, and what
    `podman kube play` lets through: names and labels it cannot store, a
    selector that does not select the pods it makes, a namespace the example
    never creates (the cluster's own default aside), and a pod pinned to
    some nodes, which the example, for any node of any CPU, must not be."""
    found = []
    meta, deployment = document.get("metadata", {}), document["spec"]
    template = deployment["template"]
    pod = template["spec"]
    if not re.fullmatch(DNS_SUBDOMAIN, meta.get("name", "")):
        found.append(f"metadata.name {meta.get('name')!r} is no DNS subdomain")
    for where, labels in (("metadata.labels", meta.get("labels") or {}),
                          ("its pods' labels", template.get("metadata", {}).get("labels") or {})):
        found += [f"{where}: {key}={value!r} is no label" for key, value in labels.items()
                  if not re.fullmatch(LABEL_KEY, key) or not re.fullmatch(LABEL_VALUE, str(value))]
    selector = deployment.get("selector") or {}
    made = template.get("metadata", {}).get("labels") or {}
    wanted = selector.get("matchLabels") or {}
    if not wanted and not selector.get("matchExpressions"):
        found.append("its selector selects nothing: empty")
    found += [f"its selector's {key}={value!r} is not a label of the template's pods ({made})"
              for key, value in wanted.items() if made.get(key) != value]
    if selector.get("matchExpressions"):
        found.append("its selector has matchExpressions, which the example's reader cannot hold to its pods")
    if meta.get("namespace") not in (None, "default"):
        found.append(f"metadata.namespace {meta['namespace']!r} is no namespace a cluster has, and the example "
                     "creates none")
    found += [f"its pods' {field}: pins its pods to some nodes" for field in ("nodeName", "nodeSelector")
              if pod.get(field)]
    if (pod.get("affinity") or {}).get("nodeAffinity"):
        found.append("its pods' affinity.nodeAffinity: pins its pods to some nodes")
    for index, container in enumerate(pod.get("containers", [])):
        if not re.fullmatch(DNS_LABEL, container.get("name", "")):
            found.append(f"its pods' containers[{index}].name {container.get('name')!r} is no DNS label")
    return found


NUMBERS = {"one": 1, "two": 2, "three": 3, "four": 4}


def named(example, document):
    return f"{example}: {document.get('kind')} {document.get('metadata', {}).get('name')}"


def test_valid(example, documents):
    for document in documents:
        found = errors(document, "V1Deployment", "")
        assert not found, f"{named(example, document)}: valid by Kubernetes' schema: {'; '.join(found)}"


def test_nothing_refused(example, documents):
    for document in documents:
        found = api_refusals(document)
        assert not found, f"{named(example, document)}: nothing an API server refuses: its names, labels, " \
            f"selector, namespace, and no node pinned: {'; '.join(found)}"


def test_as_its_comments_say(example, documents):
    """One container of the image, one whole CPU requested as much as
    limited, as much memory, a short grace period, not root, read-only, no
    privilege escalation, every capability dropped."""
    for document in documents:
        what = named(example, document)
        pod = document["spec"]["template"]["spec"]
        container, others = pod["containers"][0], pod["containers"][1:]
        resources = container.get("resources", {})
        security = container.get("securityContext", {})
        assert not others and container.get("image") == REFERENCE, \
            f"{what}: one container, {REFERENCE}: {[c.get('image') for c in pod['containers']]}"
        requests, limits = resources.get("requests", {}), resources.get("limits", {})
        assert requests.get("cpu") == "1" and limits.get("cpu") == "1" and limits.get("memory") is not None \
            and requests.get("memory") == limits.get("memory"), \
            f"{what}: requests and limits of one CPU, and of as much memory: {resources}"
        grace = pod.get("terminationGracePeriodSeconds")
        assert isinstance(grace, int) and 0 < grace <= 10, f"{what}: a short grace period: {grace} s"
        non_root = pod.get("securityContext", {}).get("runAsNonRoot") is True or security.get("runAsNonRoot") is True
        assert non_root and security.get("readOnlyRootFilesystem") is True \
            and security.get("allowPrivilegeEscalation") is False \
            and security.get("capabilities", {}).get("drop") == ["ALL"], \
            f"{what}: not root, read-only, no privilege escalation, every capability dropped: " \
            f"{ {'pod': pod.get('securityContext'), 'container': security} }"


def test_readme_figures(example, documents):
    """The README's figures for the example against the document's, where
    the README names this file."""
    text = (ROOT / "docs" / "containers.md").read_text(encoding="utf-8")
    stated = readme.matches(text, "kubernetes-figures")
    assert stated, "README: the Kubernetes example's figures: no \"`FILE.yaml` is a Deployment of N pod with " \
        "requests and limits of N CPU and N MiB of memory, a N s grace period\""
    for document in documents:
        if stated[0][0] != example.rsplit("/", 1)[-1]:
            continue
        pods, cpus, memory, grace = stated[0][1:]
        pod = document["spec"]["template"]["spec"]
        resources = pod["containers"][0].get("resources", {})
        given = (document["spec"].get("replicas"), resources.get("limits", {}).get("cpu"),
                 resources.get("limits", {}).get("memory"), pod.get("terminationGracePeriodSeconds"))
        said = (NUMBERS.get(pods), str(NUMBERS.get(cpus)), f"{memory}Mi", int(grace))
        assert given == said, f"README: {example} has {pods} pod, {cpus} CPU, {memory} MiB and a {grace} s grace " \
            f"period: replicas, CPU, memory, grace period: the file {given}, the README {said}"


def deployment_of(document):
    return document["spec"]


def pod_of(document):
    return document["spec"]["template"]["spec"]


def changed(*path, value, within=lambda document: document):
    """A change to a Deployment: the field at path (its keys, a list's item
    by its index) set to value, in the part of the document within gives
    (the whole, its Deployment's own fields, its pods')."""
    def change(document):
        node = within(document)
        for key in path[:-1]:
            node = node[key] if isinstance(node, list) else node.setdefault(key, {})
        node[path[-1]] = value
    return change


NAME = "app.kubernetes.io/name"
SELECTOR = ("selector", "matchLabels")
# Each example made wrong where a cluster refuses it and kube play does not,
# and what the check must say; or made otherwise where both take it (None).
EXAMPLES = [
    ("the pods' label, selected by another value", changed(*SELECTOR, NAME, value="heartbeats", within=deployment_of),
     "is not a label of the template's pods"),
    ("the selector on another key than the pods' label", changed(*SELECTOR, value={"app": "heartbeat"}, within=deployment_of),
     "is not a label of the template's pods"),
    ("a selector of one label more than the pods carry", changed(*SELECTOR, "tier", value="load", within=deployment_of),
     "is not a label of the template's pods"),
    ("an empty selector", changed("selector", value={}, within=deployment_of), "selects nothing"),
    ("pods of one label more than their selector",
     changed("template", "metadata", "labels", "tier", value="load", within=deployment_of), None),
    ("a namespace it never creates", changed("metadata", "namespace", value="heartbeat"),
     "is no namespace a cluster has"),
    ("the cluster's default namespace, named", changed("metadata", "namespace", value="default"), None),
    ("pods pinned to amd64 nodes", changed("nodeSelector", value={"kubernetes.io/arch": "amd64"}, within=pod_of),
     "nodeSelector: pins its pods"),
    ("pods pinned by a node affinity", changed("affinity", within=pod_of, value={"nodeAffinity": {
        "requiredDuringSchedulingIgnoredDuringExecution": {"nodeSelectorTerms": [{"matchExpressions": [
            {"key": "kubernetes.io/arch", "operator": "In", "values": ["amd64"]}]}]}}}), "nodeAffinity: pins"),
    ("pods pinned to one node by name", changed("nodeName", value="node-1", within=pod_of), "nodeName: pins"),
    ("pods that tolerate any taint, pinned to nothing", changed("tolerations", value=[{"operator": "Exists"}], within=pod_of),
     None),
    ("a container named in capitals", changed("containers", 0, "name", value="Heartbeat", within=pod_of), "no DNS label"),
    ("a name with an underscore", changed("metadata", "name", value="heart_beat"), "no DNS subdomain"),
    ("a label whose value ends in a dot", changed("metadata", "labels", NAME, value="heartbeat."), "is no label"),
]


@pytest.mark.parametrize("what, change, refused", EXAMPLES, ids=[row[0] for row in EXAMPLES])
def test_wrong_example(documents, what, change, refused):
    """The API's rules, fed each example of the table made from the file:
    refused with its message, or taken."""
    document = yaml.safe_load(yaml.safe_dump(documents[0]))
    change(document)
    said = "; ".join(errors(document, "V1Deployment", "") + api_refusals(document))
    if refused is None:
        assert not said, f"{what}: taken: {said}"
    else:
        assert refused in said, f"{what}: refused with {refused!r}: it said {said or 'nothing'}"
        print(f"refused, {what}: {said}")
