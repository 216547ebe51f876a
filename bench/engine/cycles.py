#!/usr/bin/env python3
"""Connect/disconnect cycles against a running service, timed from its state events.

cycles.py SOCKET PROFILE_FILE N SERVICE_PID
Prints, for N cycles: connect-to-"connected" and disconnect-to-"idle" p50/p95, the
time spent in each stage (from the first event of a stage to the next), and the
service's resident memory at the start, while connected and at the end (the
driver counts its descriptors: only root may).
"""
import json
import os
import statistics
import sys
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from world_bench import Channel, pct  # noqa: E402


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def main():
    path, profile_file, n, pid = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    with open(profile_file) as f:
        config = json.load(f)
    ch = Channel(path)
    ch.until(lambda st: True)  # the current state comes first
    start_rss = rss_kib(pid)
    connects, disconnects, connected_rss = [], [], []
    stage_times = {}
    for i in range(n):
        t0 = time.monotonic()
        ch.send({"cmd": "connect", "config": config, "profile": "bench", "expect": []})
        events = ch.until(lambda st: st["status"] in ("connected", "error", "offline"))
        if events[-1][1]["status"] != "connected":
            raise SystemExit(f"cycle {i}: {events[-1][1]}")
        connects.append(events[-1][0] - t0)
        marks = [(t0, "request")] + [(t, st.get("stage") or st["status"]) for t, st in events]
        for (ta, name), (tb, _) in zip(marks, marks[1:]):
            stage_times.setdefault(name, []).append(tb - ta)
        connected_rss.append(rss_kib(pid))
        t1 = time.monotonic()
        ch.send({"cmd": "disconnect"})
        events = ch.until(lambda st: st["status"] == "idle")
        disconnects.append(events[-1][0] - t1)
    end_rss = rss_kib(pid)
    ms = lambda v: f"{v * 1000:.0f} ms"
    print(f"cycles: {n}")
    print(f"connect to connected: p50 {ms(statistics.median(connects))}, p95 {ms(pct(connects, 95))}")
    print(f"disconnect to idle:   p50 {ms(statistics.median(disconnects))}, p95 {ms(pct(disconnects, 95))}")
    print("time from each published stage to the next (p50 / p95):")
    for name, values in stage_times.items():
        print(f"  {name:<12} {ms(statistics.median(values))} / {ms(pct(values, 95))}")
    print(f"service RSS: start {start_rss} KiB, connected p50 {int(statistics.median(connected_rss))} KiB "
          f"(first cycle {connected_rss[0]}, last {connected_rss[-1]}), end {end_rss} KiB")


if __name__ == "__main__":
    main()
