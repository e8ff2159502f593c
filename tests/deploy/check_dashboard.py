#!/usr/bin/env python3
"""Checks the Grafana dashboard against a real Prometheus: starts `prometheus` on a free
loopback port (temporary storage, one scrape a second) scraping the given endpoints, waits
for three scrapes (enough for rate()), substitutes Grafana's variables in every panel's
query and checks that each returns data through Prometheus's HTTP API; `promtool check
metrics` must accept each endpoint's exposition. With --faults the run injects faults that
the observer finds: the queries of injected faults and of missing messages must be above zero.

usage: check_dashboard.py [--faults] DASHBOARD.json JOB=ADDR:PORT [JOB=ADDR:PORT ...]"""
import json
import re
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

arguments = sys.argv[1:]
faults = "--faults" in arguments
arguments = [a for a in arguments if a != "--faults"]
dashboard_path, endpoints = arguments[0], [a.split("=", 1) for a in arguments[1:]]
failures = []


def expect(condition, message):
    if not condition:
        failures.append(message)


def get(url, timeout=5):
    with urllib.request.urlopen(url, timeout=timeout) as response:
        return response.read().decode()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


for job, address in endpoints:
    exposition = get(f"http://{address}/metrics")
    promtool = subprocess.run(["promtool", "check", "metrics"], input=exposition, capture_output=True, text=True, timeout=30)
    expect(promtool.returncode == 0, f"promtool check metrics of {job}: {promtool.stdout}{promtool.stderr}")

with open(dashboard_path) as f:
    dashboard = json.load(f)
queries = [(panel["title"], target["expr"]) for panel in dashboard["panels"] for target in panel.get("targets", [])]
queries += [(f"variable {v['name']}", v["definition"]) for v in dashboard["templating"]["list"] if v["type"] == "query"]
expect(len(queries) > 0, "the dashboard has no query")

# As Grafana would send them with every job and process selected and one-second scrapes:
# $__rate_interval is at least four scrape intervals.
variables = {"$__rate_interval": "10s", "$__interval": "1s", "$__range": "1m", "$job": ".*", "$instance": ".*",
             "$observer": ".*"}


def substituted(expr):
    for name, value in variables.items():
        expr = expr.replace(name, value)
    # A variable's label_values(selector, label) asks for the label's values among the series.
    values = re.fullmatch(r"label_values\((.*),\s*(\w+)\)", expr)
    return f"count by ({values[2]}) ({values[1]})" if values else expr


with tempfile.TemporaryDirectory(prefix="redodod-prometheus-") as work:
    port = free_port()
    config = "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\nscrape_configs:\n"
    for job, address in endpoints:
        config += f"  - job_name: {job}\n    static_configs:\n      - targets: ['{address}']\n"
    with open(f"{work}/prometheus.yml", "w") as f:
        f.write(config)
    prometheus = subprocess.Popen(
        ["prometheus", f"--config.file={work}/prometheus.yml", f"--storage.tsdb.path={work}/data",
         f"--web.listen-address=127.0.0.1:{port}", "--log.level=warn"],
        stdout=subprocess.DEVNULL, stderr=open(f"{work}/prometheus.log", "w"))
    api = f"http://127.0.0.1:{port}/api/v1"

    def query(expr):
        body = json.loads(get(f"{api}/query?" + urllib.parse.urlencode({"query": expr})))
        return body["data"]["result"] if body.get("status") == "success" else None

    try:
        # Three scrapes of every job: two for rate(), one to spare.
        deadline = time.monotonic() + 40
        scraped = {}
        while time.monotonic() < deadline:
            try:
                result = query("count_over_time(up[1m])")
                scraped = {r["metric"]["job"]: float(r["value"][1]) for r in result or []}
                if all(scraped.get(job, 0) >= 3 for job, _ in endpoints):
                    break
            except OSError:
                pass
            time.sleep(0.2)
        expect(all(scraped.get(job, 0) >= 3 for job, _ in endpoints), f"not three scrapes of every job: {scraped}")
        for title, expr in queries:
            try:
                result = query(substituted(expr))
            except (OSError, ValueError) as e:
                result = None
                expect(False, f"{title}: {expr}: {e}")
                continue
            expect(result is not None, f"{title}: Prometheus refused {substituted(expr)}")
            expect(bool(result), f"{title}: no data for {substituted(expr)}")
            # Rates of what a running simulator publishes are above zero.
            above_zero = re.search(r"rate\(redodod_(messages|metrics|bytes)_published_total", expr) and "BIRTH" not in expr
            above_zero = above_zero or (faults and re.search(r"redodod_(faults_injected|observe_seq_missing)_total", expr))
            if result and above_zero:
                expect(any(float(r["value"][1]) > 0 for r in result), f"{title}: {substituted(expr)} is zero")
    finally:
        prometheus.terminate()
        try:
            prometheus.wait(timeout=10)
        except subprocess.TimeoutExpired:
            prometheus.kill()
            prometheus.wait()
        if failures:
            print(open(f"{work}/prometheus.log").read()[-3000:])

for failure in failures:
    print("FAIL:", failure)
sys.exit(1 if failures else 0)
