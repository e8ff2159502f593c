#!/usr/bin/env python3
"""Checks deploy/kubernetes/job.yaml and the Dockerfile: usage check_deploy.py SOURCE_DIR REDODOD."""
import os
import re
import subprocess
import sys
import tempfile

import yaml

source_dir, redodod = sys.argv[1], sys.argv[2]
failures = []


def expect(condition, message):
    if not condition:
        failures.append(message)


def part_holding(mapping, key):
    """The mapping directly under `mapping` that holds `key` (a Job's body holds its template,
    a pod's body its containers); empty when there is none."""
    for value in mapping.values():
        if isinstance(value, dict) and key in value:
            return value
    return {}


with open(os.path.join(source_dir, "deploy/kubernetes/job.yaml")) as f:
    documents = [d for d in yaml.safe_load_all(f) if d is not None]
by_kind = {d.get("kind"): d for d in documents}
expect(set(by_kind) == {"ConfigMap", "Job"}, f"expected a ConfigMap and a Job, found {sorted(by_kind)}")

job = by_kind.get("Job", {})
config_map = by_kind.get("ConfigMap", {})
expect(job.get("apiVersion") == "batch/v1", "the Job is not batch/v1")
job_body = part_holding(job, "template")
expect(job_body.get("completionMode") == "Indexed", "the Job is not an Indexed Job")
count = job_body.get("completions")
expect(isinstance(count, int) and count > 0, "completions is not a positive number")
expect(job_body.get("parallelism") == count, "parallelism differs from completions: some shards would wait")

pod = part_holding(job_body.get("template", {}), "containers")
expect(pod.get("restartPolicy") in ("Never", "OnFailure"), "a Job's pods need restartPolicy Never or OnFailure")
containers = pod.get("containers", [])
expect(len(containers) == 1, "expected one container")
container = containers[0] if containers else {}
args = [str(a) for a in container.get("args", [])]

# Every argument must be one the simulator accepts: its --help lists them.
help_text = subprocess.run([redodod, "--help"], capture_output=True, text=True, timeout=10).stdout
for arg in args:
    if arg.startswith("--"):
        expect(arg in help_text, f"{arg} is not an option of redodod")
shard = args[args.index("--shard") + 1] if "--shard" in args else ""
expect(shard == f"$(JOB_COMPLETION_INDEX)/{count}", f"--shard is {shard!r}, expected $(JOB_COMPLETION_INDEX)/{count}")
env = {e.get("name"): e for e in container.get("env", [])}
expect("JOB_COMPLETION_INDEX" in env, "JOB_COMPLETION_INDEX is not in the container's environment")
field = env.get("JOB_COMPLETION_INDEX", {}).get("valueFrom", {}).get("fieldRef", {}).get("fieldPath", "")
expect("job-completion-index" in field, "JOB_COMPLETION_INDEX does not come from the pod's completion index")
host = args[args.index("--host") + 1] if "--host" in args else ""
expect(host != "" and not host.startswith("127.") and host != "localhost", "--host must name the broker's Service")

# The schema: the last argument, a file of the ConfigMap's volume.
schema_path = args[-1] if args else ""
mounts = {m.get("name"): m.get("mountPath") for m in container.get("volumeMounts", [])}
volumes = {v.get("name"): v for v in pod.get("volumes", [])}
mounted = [name for name, path in mounts.items() if schema_path.startswith(str(path).rstrip("/") + "/")]
expect(len(mounted) == 1, f"the schema {schema_path} is on no mounted volume")
if mounted:
    source = volumes.get(mounted[0], {}).get("configMap", {}).get("name")
    expect(source == config_map.get("metadata", {}).get("name"), "the schema volume is not the ConfigMap")
key = os.path.basename(schema_path)
schema = config_map.get("data", {}).get(key)
expect(schema is not None, f"the ConfigMap has no key {key}")
if schema is not None:
    with tempfile.NamedTemporaryFile("w", suffix=".toml") as f:
        f.write(schema)
        f.flush()
        for index in range(count if isinstance(count, int) else 0):
            run = subprocess.run([redodod, "--check", "--shard", f"{index}/{count}", f.name],
                                 capture_output=True, text=True, timeout=10)
            expect(run.returncode == 0, f"--check of shard {index}/{count} failed: {run.stderr}")
            expect("warning" not in run.stdout.replace("no warnings", ""), f"shard {index}/{count}: {run.stdout}")
            expect(re.search(r"^nodes [1-9]", run.stdout, re.M) is not None,
                   f"shard {index}/{count} runs no node: {run.stdout}")

# The Dockerfile: built on Debian 12 with make build, run on debian:12-slim.
with open(os.path.join(source_dir, "Dockerfile")) as f:
    dockerfile = f.read()
stages = re.findall(r"^FROM\s+(\S+)(?:\s+AS\s+(\S+))?", dockerfile, re.M | re.I)
expect(len(stages) == 2, f"expected two stages, found {stages}")
if len(stages) == 2:
    expect(stages[0][0] == "debian:12", "the build stage is not debian:12")
    expect(stages[1][0] == "debian:12-slim", "the run stage is not debian:12-slim")
    expect(re.search(r"^RUN make build$", dockerfile, re.M) is not None, "the build stage does not run make build")
    expect(f"--from={stages[0][1]}" in dockerfile, "the run stage copies nothing from the build stage")
expect(re.search(r'^ENTRYPOINT \["/usr/local/bin/redodod"\]', dockerfile, re.M) is not None, "no ENTRYPOINT")
expect("/src/build/redodod-observe" in dockerfile, "the image does not hold redodod-observe")

for failure in failures:
    print("FAIL:", failure)
sys.exit(1 if failures else 0)
