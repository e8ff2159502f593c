#!/usr/bin/env python3
"""The table of one sitting (see sitting.sh) from its JSON lines: medians over the runs."""

import json
import pathlib
import statistics
import sys


def load(folder):
    runs = {}
    for path in sorted(pathlib.Path(folder).glob("*.jsonl")):
        shape, who = path.stem.split(".", 1)
        lines = [json.loads(line) for line in path.read_text().splitlines() if line.startswith("{")]
        if lines:
            runs.setdefault(shape, {})[who] = lines
    return runs


def median(lines, key):
    values = [line[key] for line in lines if key in line and line[key] >= 0]
    return statistics.median(values) if values else None


def describe(lines):
    n = len(lines)
    parts = [f"{100 * median(lines, 'delivered_ratio'):.2f} % delivered"]
    births = median(lines, "births_all_ms")
    if births is not None and lines[0].get("publisher", "redodod") in ("redodod", "baseline"):
        parts.append(f"births after {births / 1000:.1f} s")
    parts.append(f"{median(lines, 'cpu_s_per_1M_metrics'):.3f} s CPU per million metrics")
    parts.append(f"{median(lines, 'sim_to_broker_cpu'):.2f} × the broker's CPU")
    parts.append(f"{median(lines, 'payloads_per_send'):.1f} payloads per send")
    if lines[0].get("publisher", "redodod") == "redodod":
        parts.append(f"{median(lines, 'peak_rss_mib'):.1f} MiB peak")
        parts.append(f"{median(lines, 'steady_kib_per_node'):.1f} KiB per node after the births")
        wills = min(line["wills_delivered"] for line in lines)
        parts.append(f"{wills} wills")
    if n > 1:
        parts.append(f"median of {n}")
    return ", ".join(parts)


def main():
    runs = load(sys.argv[1])
    order = ["before", "now", "now-no-resume", "floor", "baseline"]
    print("| shape | " + " | ".join(order) + " |")
    print("|---" * (len(order) + 1) + "|")
    for shape, by_who in runs.items():
        cells = [describe(by_who[who]) if who in by_who else "" for who in order]
        print(f"| {shape} | " + " | ".join(cells) + " |")
    # Ours against the floor and the baseline, as ratios of the medians.
    for shape, by_who in runs.items():
        now = by_who.get("now")
        for other in ("floor", "baseline"):
            if now and other in by_who:
                ratio = median(now, "cpu_s_per_1M_metrics") / median(by_who[other], "cpu_s_per_1M_metrics")
                print(f"{shape}: ours / {other} = {ratio:.2f} (CPU per million metrics)")
    # The connection storm: every birth seen, ours against libmosquitto's clients.
    for shape, by_who in runs.items():
        now, base = by_who.get("now"), by_who.get("baseline")
        if now and base and median(now, "births_all_ms") and median(base, "births_all_ms"):
            ratio = median(now, "births_all_ms") / median(base, "births_all_ms")
            print(f"{shape}: births ours / baseline = {ratio:.2f}")
    fleet = runs.get("45k-fleet", {}).get("now")
    if fleet:
        f = fleet[0]
        print(f"45,000 nodes over {f.get('shards', 3)} shards: births after {f['births_all_ms'] / 1000:.1f} s "
              f"(each {', '.join(f'{b / 1000:.1f}' for b in f.get('births_each_ms', []))} s), "
              f"{100 * f['delivered_ratio']:.2f} % delivered, {f['wills_delivered']} wills, "
              f"{f['rss_start_mib']:.0f} MiB summed after the births, {f['peak_rss_mib']:.0f} MiB summed peaks, "
              f"{f['births_cpu_s']:.1f} s CPU until the births")
    long = runs.get("10k-tls-long", {}).get("now")
    if long:
        start, end = long[0]["rss_start_mib"], long[0]["rss_end_mib"]
        print(f"10,000 TLS nodes over the long window: {start:.1f} -> {end:.1f} MiB ({100 * (end - start) / start:+.1f} %)")


if __name__ == "__main__":
    main()
