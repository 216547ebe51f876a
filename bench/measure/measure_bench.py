#!/usr/bin/env python3
"""Times server measurements through the control socket.

measure_bench.py SOCKET PROFILE_FILE RUNS [EXPECT...]
For each run: "measure-start", then "measure-status" every 10 ms on the same
connection until the job is done. Prints one line per run (wall time from the
start request to the final status, and the job's own "milliseconds"), then the
p50 of both. Exits 1 when any run does not end "available".
"""
import json
import socket
import statistics
import sys
import time


def main():
    path, profile_file, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
    expect = sys.argv[4:]
    with open(profile_file) as f:
        config = json.load(f)
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(60)
    s.connect(path)
    f = s.makefile("rb")
    next_id = [0]

    def ask(req):
        next_id[0] += 1
        req["id"] = next_id[0]
        s.sendall(json.dumps(req).encode() + b"\n")
        while True:
            line = json.loads(f.readline())
            if line.get("id") == req["id"]:
                return line

    walls, probes, bad = [], [], 0
    for i in range(runs):
        t0 = time.monotonic()
        r = ask({"cmd": "measure-start", "config": config, "expect": expect})
        st = r.get("result", {})
        while st.get("status") == "checking":
            time.sleep(0.01)
            st = ask({"cmd": "measure-status"}).get("result", {})
        wall = (time.monotonic() - t0) * 1000
        print(f"run {i + 1}: wall_ms={wall:.1f} result={json.dumps(st)}", flush=True)
        if st.get("status") != "available":
            bad += 1
            continue
        walls.append(wall)
        probes.append(st.get("milliseconds", 0))
    if walls:
        print(f"measurement p50 wall_ms={statistics.median(walls):.1f} "
              f"probe_ms={statistics.median(probes):.1f} (runs={len(walls)})")
    sys.exit(1 if bad else 0)


main()
