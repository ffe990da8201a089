// Checks each Kubernetes example against the API's own schema (the models of
// kubernetes-models validate an object as the API server would), offline,
// and that it runs the image the way its comments promise: one whole CPU,
// a short grace period, not root, read-only, no privilege escalation, no
// capabilities.
//
//   node tests/kubernetes/check.js packaging/kubernetes/heartbeat.yaml
"use strict";
const fs = require("fs");
const YAML = require("yaml");
const { Deployment } = require("kubernetes-models/apps/v1/Deployment");

let passed = 0;
let failed = 0;
function check(ok, what, why) {
  if (ok) {
    passed++;
    console.log(`ok: ${what}`);
  } else {
    failed++;
    console.log(`FAILED: ${what}${why ? ": " + why : ""}`);
  }
}

for (const file of process.argv.slice(2)) {
  for (const document of YAML.parseAllDocuments(fs.readFileSync(file, "utf8"))) {
    const object = document.toJS();
    const what = `${file}: ${object.kind} ${object.metadata && object.metadata.name}`;
    check(document.errors.length === 0, `${what}: YAML`, String(document.errors));
    let error = null;
    try {
      if (object.apiVersion !== "apps/v1" || object.kind !== "Deployment") {
        throw new Error(`${object.apiVersion} ${object.kind} is not a Deployment of apps/v1`);
      }
      new Deployment(object).validate();
    } catch (e) {
      error = e;
    }
    check(error === null, `${what}: valid by Kubernetes' schema`, error && error.message);
    if (error) continue;

    const pod = object.spec.template.spec;
    const [container, ...others] = pod.containers;
    const resources = container.resources || {};
    const security = container.securityContext || {};
    const drop = (security.capabilities && security.capabilities.drop) || [];
    check(others.length === 0 && container.image === "cpu-heartbeat:1.0.0",
      `${what}: one container, cpu-heartbeat:1.0.0`, JSON.stringify(pod.containers.map((c) => c.image)));
    check(String((resources.requests || {}).cpu) === "1" && String((resources.limits || {}).cpu) === "1",
      `${what}: requests and limits of one CPU`, JSON.stringify(resources));
    check(pod.terminationGracePeriodSeconds > 0 && pod.terminationGracePeriodSeconds <= 10,
      `${what}: a short grace period`, `${pod.terminationGracePeriodSeconds} s`);
    const nonRoot = (pod.securityContext || {}).runAsNonRoot === true || security.runAsNonRoot === true;
    check(nonRoot && security.readOnlyRootFilesystem === true && security.allowPrivilegeEscalation === false &&
      drop.length === 1 && drop[0] === "ALL",
      `${what}: not root, read-only, no privilege escalation, every capability dropped`,
      JSON.stringify({ pod: pod.securityContext, container: security }));
  }
}
console.log(`Kubernetes examples: ${passed} passed, ${failed} failed`);
process.exit(failed === 0 && passed > 0 ? 0 : 1);
