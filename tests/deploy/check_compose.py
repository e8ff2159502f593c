#!/usr/bin/env python3
"""Checks deploy/compose.yaml without a container runtime: the services and how they find
each other, every mounted file, the simulator's arguments against its --help and its schema
through --check, and Prometheus's targets against the metrics endpoint.

usage: check_compose.py SOURCE_DIR REDODOD REDODOD_OBSERVE"""
import json
import os
import subprocess
import sys

import yaml

source_dir, redodod, observe = sys.argv[1], sys.argv[2], sys.argv[3]
deploy = os.path.join(source_dir, "deploy")
failures = []


def expect(condition, message):
    if not condition:
        failures.append(message)


with open(os.path.join(deploy, "compose.yaml")) as f:
    compose = yaml.safe_load(f)
services = compose.get("services", {})
for name in ["mosquitto", "redodod", "redodod-observe", "prometheus"]:
    expect(name in services, f"no {name} service")

mounts = {}
for name, service in services.items():
    for volume in service.get("volumes", []):
        host, inside = str(volume).split(":")[:2]
        path = os.path.normpath(os.path.join(deploy, host))
        expect(os.path.exists(path), f"{name} mounts {host}, which does not exist")
        mounts[(name, inside)] = path
    for port in service.get("ports", []):
        expect(str(port).startswith("127.0.0.1:"), f"{name} publishes {port} beyond this machine")
    for other in service.get("depends_on", []):
        expect(other in services, f"{name} depends on {other}, no such service")

simulator = services.get("redodod", {})
context = os.path.normpath(os.path.join(deploy, simulator.get("build", {}).get("context", ".")))
expect(os.path.exists(os.path.join(context, "Dockerfile")), "the simulator is not built from the Dockerfile")
args = [str(a) for a in simulator.get("command", [])]
help_text = subprocess.run([redodod, "--help"], capture_output=True, text=True, timeout=10).stdout
for arg in args:
    if arg.startswith("--"):
        expect(arg in help_text, f"{arg} is not an option of redodod")


def value(option):
    return args[args.index(option) + 1] if option in args else None


expect(value("--host") == "mosquitto", f"--host is {value('--host')}, not the broker's service")
listen = value("--metrics-listen") or ""
expect(listen.startswith("0.0.0.0:"), f"--metrics-listen {listen} cannot be reached from Prometheus's container")
metrics_port = listen.rsplit(":", 1)[-1]
# The image holds the examples in /usr/share/redodod (the Dockerfile copies examples/ there).
schema = args[-1] if args else ""
expect(schema.startswith("/usr/share/redodod/"), f"the schema {schema} is not one of the image's examples")
local_schema = os.path.join(source_dir, "examples", os.path.basename(schema))
check = subprocess.run([redodod, "--check", local_schema], capture_output=True, text=True, timeout=10)
expect(check.returncode == 0, f"--check {local_schema}: {check.stdout}{check.stderr}")

broker_conf = mounts.get(("mosquitto", "/mosquitto/config/mosquitto.conf"))
expect(broker_conf is not None, "the broker has no configuration of ours")
if broker_conf:
    lines = [l.split() for l in open(broker_conf) if l.strip() and not l.startswith("#")]
    expect(["listener", value("--port") or "1883"] in lines, "the broker does not listen where the simulator connects")

prometheus_conf = mounts.get(("prometheus", "/etc/prometheus/prometheus.yml"))
expect(prometheus_conf is not None, "Prometheus has no configuration of ours")
if prometheus_conf:
    with open(prometheus_conf) as f:
        scrape = yaml.safe_load(f)
    targets = [t for job in scrape.get("scrape_configs", []) for c in job.get("static_configs", []) for t in c.get("targets", [])]
    expect(f"redodod:{metrics_port}" in targets, f"Prometheus scrapes {targets}, not redodod:{metrics_port}")

# The observer: the simulator's image with the other executable, its arguments against its
# own --help, the same broker, and an endpoint Prometheus scrapes.
observer = services.get("redodod-observe", {})
expect(observer.get("build") == simulator.get("build"), "the observer is not built as the simulator's image")
expect(observer.get("entrypoint") == ["/usr/local/bin/redodod-observe"], "the observer's entrypoint is not redodod-observe")
observer_args = [str(a) for a in observer.get("command", [])]
observer_help = subprocess.run([observe, "--help"], capture_output=True, text=True, timeout=10).stdout
for arg in observer_args:
    if arg.startswith("--"):
        expect(arg in observer_help, f"{arg} is not an option of redodod-observe")
expect(observer_args[observer_args.index("--host") + 1:][:1] == ["mosquitto"] if "--host" in observer_args else False,
       "the observer's --host is not the broker's service")
observer_listen = observer_args[observer_args.index("--metrics-listen") + 1] if "--metrics-listen" in observer_args else ""
expect(observer_listen.startswith("0.0.0.0:"), f"the observer's --metrics-listen {observer_listen} cannot be reached")
if prometheus_conf:
    expect(f"redodod-observe:{observer_listen.rsplit(':', 1)[-1]}" in targets, f"Prometheus does not scrape the observer: {targets}")
expect("--clock-timestamps" in args, "the simulator stamps a counter: the observer's latency would mean nothing")

grafana = services.get("grafana")
if grafana:
    dashboards = [p for (name, inside), p in mounts.items() if name == "grafana" and inside.endswith(".json")]
    expect(os.path.join(deploy, "grafana", "redodod.json") in dashboards, "Grafana does not get deploy/grafana/redodod.json")
    provisioning = mounts.get(("grafana", "/etc/grafana/provisioning"))
    expect(provisioning is not None, "Grafana has no provisioning")
    if provisioning:
        with open(os.path.join(provisioning, "datasources", "prometheus.yaml")) as f:
            sources = yaml.safe_load(f).get("datasources", [])
        expect(any(s.get("type") == "prometheus" and s.get("url") == "http://prometheus:9090" for s in sources),
               "Grafana's data source is not the prometheus service")
        with open(os.path.join(provisioning, "dashboards", "redodod.yaml")) as f:
            paths = [p.get("options", {}).get("path") for p in yaml.safe_load(f).get("providers", [])]
        expect(any(os.path.dirname(inside) in paths for (name, inside) in mounts if name == "grafana" and inside.endswith(".json")),
               "Grafana's dashboard provider does not read the mounted dashboard")
    with open(os.path.join(deploy, "grafana", "redodod.json")) as f:
        dashboard = json.load(f)
    names = [v["name"] for v in dashboard["templating"]["list"]]
    expect("datasource" in names, "the dashboard does not let one choose its Prometheus")

for failure in failures:
    print("FAIL:", failure)
sys.exit(1 if failures else 0)
