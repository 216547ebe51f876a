#!/usr/bin/env python3
"""Fast switches back and forth against a running service, timed from its state
events, with the statistics lines' breakdown; then the longest interval without
an answer in a steady stream (written by stream.py) during each switch, against
the same for full reconnects.

switches.py SOCKET DE_FILE NL_FILE DE_HOST NL_HOST N STREAM_OUT RECONNECTS
"""
import json
import os
import re
import statistics
import sys
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from world_bench import Channel, pct  # noqa: E402


def longest_gap(times, start, end):
    # A gap that begins in the window counts in full, even when its answer only
    # comes after the window's end: cut there it would look shorter than it was.
    pts = [t for t in times if start <= t <= end]
    later = [t for t in times if t > end]
    pts = [start] + pts + [later[0] if later else end]
    return max(b - a for a, b in zip(pts, pts[1:]))


def ms(x):
    return f"{x * 1000:.0f}"


def main():
    path, de_file, nl_file, de_host, nl_host = sys.argv[1:6]
    n, stream_out, reconnects = int(sys.argv[6]), sys.argv[7], int(sys.argv[8])
    configs = {"de": json.load(open(de_file)), "nl": json.load(open(nl_file))}
    locs = {"de": "DE", "nl": "NL"}
    ch = Channel(path)
    ch.until(lambda st: True)

    def request(target, fast):
        return {"cmd": "connect", "config": configs[target], "profile": "bench " + target,
                "expect": [locs[target]], "switchable": True, "fastSwitch": fast,
                "serverHosts": [de_host, nl_host]}

    def done(target):
        return lambda st: (st["status"] == "connected" and not st.get("switching")
                           and st.get("profile") == "bench " + target) or st["status"] in ("error", "offline")

    ch.send(request("de", False))
    ch.until(done("de"))
    time.sleep(1.0)

    totals, prepares, verifies, windows = [], [], [], []
    failures = 0
    for i in range(n):
        target = "nl" if i % 2 == 0 else "de"
        t0 = time.monotonic()
        ch.send(request(target, True))
        events = ch.until(done(target))
        t1 = events[-1][0]
        last = events[-1][1]
        if last.get("switchError") or last.get("exit", {}).get("loc") != locs[target]:
            failures += 1
            continue
        totals.append(t1 - t0)
        tp = next((t for t, st in events if st.get("stage") == "switch-prepare"), t0)
        tv = next((t for t, st in events if st.get("stage") == "switch-verify"), t1)
        prepares.append(tv - tp)
        verifies.append(t1 - tv)
        windows.append((t0, t1))
        print(f"switch {i + 1}: {ms(t1 - t0)} ms", file=sys.stderr)
        time.sleep(1.0)

    print("diagnostics", file=sys.stderr)
    diag = ch.call({"cmd": "diagnostics"}).get("result", [])
    print("full reconnects", file=sys.stderr)
    ready, confirmed = [], []
    for line in diag:
        m = re.search(r" · попытка \d+ · (.+) · (\d+) мс$", line)
        if not m:
            continue
        if m.group(1) == "ядро готово":
            ready.append(int(m.group(2)) / 1000)
        elif m.group(1) == "переключение подтверждено":
            confirmed.append(int(m.group(2)) / 1000)

    full_windows = []
    for i in range(reconnects):
        target = "nl" if i % 2 == 0 else "de"
        t0 = time.monotonic()
        ch.send(request(target, False))
        events = ch.until(done(target))
        if events[-1][1]["status"] == "connected":
            full_windows.append((t0, events[-1][0]))
        time.sleep(2.0)
    time.sleep(1.5)

    dns, tcp = [], []
    for line in open(stream_out):
        parts = line.split()
        if len(parts) >= 2:
            (dns if parts[0] == "dns" else tcp).append(float(parts[1]))

    print(f"fast switches: {len(totals)} confirmed, {failures} failed")
    if totals:
        print(f"  request to connected with the new exit: p50 {ms(pct(totals, 50))} ms, p95 {ms(pct(totals, 95))} ms")
        print(f"  preparation (switch-prepare to switch-verify): p50 {ms(pct(prepares, 50))} ms, p95 {ms(pct(prepares, 95))} ms")
        print(f"  commit and verification (switch-verify to connected): p50 {ms(pct(verifies, 50))} ms, p95 {ms(pct(verifies, 95))} ms")
    if ready:
        print(f"  core readiness (\"ядро готово\", {len(ready)} lines): p50 {ms(pct(ready, 50))} ms, p95 {ms(pct(ready, 95))} ms")
    if confirmed:
        print(f"  queued to confirmed (\"переключение подтверждено\"): p50 {ms(pct(confirmed, 50))} ms, p95 {ms(pct(confirmed, 95))} ms")
    if ready and prepares:
        probe = [max(0.0, p - r - 0.05) for p, r in zip(prepares, ready[-len(prepares):])]
        print(f"  server probe and ports (preparation less core readiness and the 50 ms delay): p50 {ms(pct(probe, 50))} ms")
    for name, series in (("DNS queries", dns), ("new TCP connections", tcp)):
        for label, wins in (("fast switch", windows), ("full reconnect", full_windows)):
            if not wins:
                continue
            gaps = [longest_gap(series, a - 0.2, b + 0.5) for a, b in wins]
            print(f"  {name}, longest interval without an answer, {label} ({len(gaps)}): "
                  f"median {ms(statistics.median(gaps))} ms, max {ms(max(gaps))} ms "
                  f"[{' '.join(ms(g) for g in gaps)}]")
    return 0 if failures == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
