"""TCP connection set-up times, run by a copy of python3 at the path under test.

connects.py ADDRESS PORT N: opens N connections one after another, each closed
at once, and prints the p50 and p95 of the time connect() took, in microseconds.
A flow's first packet waits for the adapter program's decision, so a judged
program's connect time carries that decision's cost.
"""
import socket
import statistics
import sys
import time

addr, port, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
took = []
for _ in range(n):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(5)
    t0 = time.perf_counter()
    s.connect((addr, port))
    took.append(time.perf_counter() - t0)
    s.close()
took.sort()
print(f"p50 {statistics.median(took) * 1e6:.0f} us, p95 {took[min(len(took) - 1, round(0.95 * (len(took) - 1)))] * 1e6:.0f} us")
