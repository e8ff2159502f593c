#!/usr/bin/env python3
"""Opens a run report in headless Chromium and checks that it renders without a console
message and that its charts hold the run's figures as the summary line gives them.

usage: check_page.py REPORT.html SUMMARY [SCREENSHOT.png]
SUMMARY is the simulator's summary line, or the path of redodod-observe's --json summary
(ending in .json) for an observer's report.
Chromium runs as root here, hence --no-sandbox; its profile lives in a throw-away folder."""
import html.parser
import json
import os
import re
import subprocess
import sys
import tempfile

report, summary = sys.argv[1], sys.argv[2]
screenshot = sys.argv[3] if len(sys.argv) > 3 else None
failures = []


def expect(condition, message):
    if not condition:
        failures.append(message)


def chromium(profile, *args):
    command = ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-extensions",
               "--disable-background-networking", "--disable-component-update", "--disable-sync",
               "--enable-logging=stderr", "--v=0", f"--user-data-dir={profile}", *args,
               "file://" + os.path.abspath(report)]
    return subprocess.run(command, capture_output=True, text=True, timeout=90)


class Page(html.parser.HTMLParser):
    """What the browser made of the page: its data block and the polylines of each chart."""

    def __init__(self):
        super().__init__()
        self.data, self.in_data, self.charts, self.references = "", False, [], []

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        self.references += [f"{tag} {name}={attrs[name]}" for name in ("src", "href") if name in attrs]
        if tag == "script":
            self.in_data = attrs.get("type") == "application/json" and attrs.get("id") == "run-data"
        elif tag == "svg" and "chart" in attrs.get("class", ""):
            self.charts.append([])
        elif tag == "polyline" and self.charts:
            self.charts[-1].append(attrs.get("points", "").split())

    def handle_endtag(self, tag):
        if tag == "script":
            self.in_data = False

    def handle_data(self, data):
        if self.in_data:
            self.data += data


with tempfile.TemporaryDirectory() as profile:
    run = chromium(profile, "--dump-dom")
    expect(run.returncode == 0, f"chromium ended with {run.returncode}: {run.stderr[-2000:]}")
    console = [line for line in run.stderr.splitlines() if "CONSOLE" in line or "Failed to load" in line]
    expect(console == [], f"console messages: {console}")
    if screenshot:
        shot = chromium(profile, f"--screenshot={screenshot}", "--window-size=1100,3400", "--hide-scrollbars")
        expect(shot.returncode == 0 and os.path.getsize(screenshot) > 0, f"no screenshot: {shot.stderr[-2000:]}")

page = Page()
page.feed(run.stdout)
data = json.loads(page.data) if page.data else {}
expect(data != {}, "the rendered page has no run-data block")
expect(page.references == [], f"the page refers to other files: {page.references}")
charts = {c["title"]: c for c in data.get("charts", [])}
expect(len(page.charts) == len(charts), f"{len(page.charts)} charts drawn for {len(charts)} in the data")
for drawn, chart in zip(page.charts, data.get("charts", [])):
    expect(len(drawn) == len(chart["series"]), f"{chart['title']}: {len(drawn)} lines for {len(chart['series'])} series")
    for line, series in zip(drawn, chart["series"]):
        per_point = 2 if chart["plot"] == "per_second" else 1
        expect(len(line) == per_point * len(series["points"]), f"{chart['title']}/{series['label']}: drawn points differ")

def area(title, label=None):
    return sum(v * (b - a) for s in charts[title]["series"] if label in (None, s["label"]) for a, b, v in s["points"])


def last(title, label):
    series = next(s for s in charts[title]["series"] if s["label"] == label)
    return series["points"][-1][1]


if summary.endswith(".json") and data:
    # An observer's report: its figures are those of the JSON summary written at the same exit.
    with open(summary, encoding="utf-8") as f:
        observed = json.load(f)
    figures = data.get("figures", {})
    for name in ["messages", "metrics", "bytes", "births", "deaths", "rebirths", "nodes_online", "devices_online",
                 "violations", "must_violations"]:
        expect(figures.get(name) == observed[name], f"figure {name}: {figures.get(name)} in the page, {observed[name]} in the summary")
    rules = {row[0]: row for table in data.get("tables", []) if table["title"] == "Rules" for row in table["rows"]}
    for rule in observed["rules"]:
        row = rules.get(rule["rule"])
        expect(row is not None and row[1] == rule["level"] and row[2] == rule["result"],
               f"rule {rule['rule']}: {row} in the page, {rule['level']} {rule['result']} in the summary")
    received = "Messages received per second by type"
    expect(abs(area(received) - observed["messages"]) < 1e-3,
           f"the message rates drawn add up to {area(received)}, not {observed['messages']}")
    expect(abs(area("Metrics and payload bytes received per second", "metrics") - observed["metrics"]) < 1e-3,
           "the metric rates drawn differ from the summary")
    expect(last("Rule violations since the start", "MUST") == observed["must_violations"], "MUST violations drawn differ")
    expect(observed["messages"] > 0, "the observer received nothing")
    for failure in failures:
        print("FAIL:", failure)
    sys.exit(1 if failures else 0)

# The summary line of --stats, e.g. "stats total 00:00:03 nodes 3, 3 connected at the end |
# 120 msg, 200 metrics, 9.1 kB | average ... | births 9, rebirths 0, reconnects 0 | queue full
# 0, send errors 0 | peak rss 12 MiB".
number = r"([0-9,]+)"
shape = (rf"^stats total \S+ nodes {number}, {number} connected at the end \| {number} msg, {number} metrics, .*"
         rf"\| births {number}, rebirths {number}, reconnects {number} \| queue full {number}, send errors {number} \|")
match = re.search(shape, summary)
expect(match is not None, f"not a summary line: {summary}")
if match and data:
    names = ["nodes", "nodes_connected", "messages", "metrics", "births", "rebirths", "reconnects", "queue_full",
             "send_errors"]
    expected = dict(zip(names, (int(g.replace(",", "")) for g in match.groups())))
    figures = data.get("figures", {})
    for name, value in expected.items():
        expect(figures.get(name) == value, f"figure {name}: {figures.get(name)} in the page, {value} in the summary")

    expect(abs(area("Messages per second by type") - expected["messages"]) < 1e-3,
           f"the message rates drawn add up to {area('Messages per second by type')}, not {expected['messages']}")
    expect(abs(area("Metrics per second by type") - expected["metrics"]) < 1e-3,
           f"the metric rates drawn add up to {area('Metrics per second by type')}, not {expected['metrics']}")
    births = "Births and rebirth commands since the start"
    expect(last(births, "NBIRTH") + last(births, "DBIRTH") == expected["births"], "births drawn differ")
    expect(last(births, "rebirth commands") == expected["rebirths"], "rebirths drawn differ")
    expect(last("Reconnects since the start", "reconnects") == expected["reconnects"], "reconnects drawn differ")
    expect(last("Edge nodes connected", "connected") == expected["nodes_connected"], "connected nodes drawn differ")
    expect(expected["messages"] > 0, "the run published nothing")

for failure in failures:
    print("FAIL:", failure)
sys.exit(1 if failures else 0)
