#!/usr/bin/env python3
"""Connect time with the largest split-tunnel lists against empty lists, in one run.

lists.py SOCKET PROFILE_FILE N
N rounds; each round connects once with empty lists and once with full ones (the
order alternating between rounds), each timed from the request to "connected",
with a disconnect (to "idle") after each. Full lists: 30 direct programs and 50
direct sites, the most a request may carry (the kill switch stays off in both,
so that its adapter control does not count as the lists' cost). Prints p50/p95
of both and the ratio of the p50s.
"""
import json
import os
import statistics
import sys
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from world_bench import Channel, pct  # noqa: E402

PROGRAMS = 30
SITES = 50


def full_lists():
    apps = [f"/Applications/Bench {i}.app" for i in range(PROGRAMS)]
    sites = [f"site{i}.bench.test" for i in range(SITES)]
    return {"directApps": apps, "directDomains": sites}


def empty_lists():
    return {"directApps": [], "directDomains": []}


def cycle(ch, config, lists):
    t0 = time.monotonic()
    ch.send(dict({"cmd": "connect", "config": config, "profile": "bench", "expect": []}, **lists))
    events = ch.until(lambda st: st["status"] in ("connected", "error", "offline"))
    if events[-1][1]["status"] != "connected":
        raise SystemExit(f"not connected: {events[-1][1]}")
    took = events[-1][0] - t0
    ch.send({"cmd": "disconnect"})
    ch.until(lambda st: st["status"] == "idle")
    return took


def main():
    path, profile_file, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
    with open(profile_file) as f:
        config = json.load(f)
    ch = Channel(path)
    ch.until(lambda st: True)  # the current state comes first
    times = {"empty": [], "full": []}
    for i in range(n):
        order = ["empty", "full"] if i % 2 == 0 else ["full", "empty"]
        for kind in order:
            times[kind].append(cycle(ch, config, empty_lists() if kind == "empty" else full_lists()))
    ms = lambda v: f"{v * 1000:.0f} ms"
    for kind, values in times.items():
        print(f"connect to connected, {kind} lists: p50 {ms(statistics.median(values))}, p95 {ms(pct(values, 95))}")
    ratio = statistics.median(times["full"]) / statistics.median(times["empty"])
    print(f"full / empty (p50): {ratio:.2f}")


if __name__ == "__main__":
    main()
