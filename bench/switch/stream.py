#!/usr/bin/env python3
"""A steady stream through the tunnel, as an ordinary program: DNS queries to the
adapter's resolver and new HTTPS connections to the trace endpoint, each every
PACE seconds, until the STOP file exists. Writes one line per answered request:
"dns T" or "tcp T LOC" (T: monotonic seconds).

stream.py OUT STOP CA TRACE_IP [PACE]
"""
import socket
import ssl
import struct
import sys
import threading
import time

out_path, stop_path, ca, trace_ip = sys.argv[1:5]
pace = float(sys.argv[5]) if len(sys.argv) > 5 else 0.01
lock = threading.Lock()
out = open(out_path, "w", buffering=1)


def stopped():
    try:
        open(stop_path).close()
        return True
    except OSError:
        return False


def record(line):
    with lock:
        out.write(line + "\n")


def dns_loop():
    n = 0
    while not stopped():
        n += 1
        name = b"".join(bytes([len(p)]) + p for p in [b"q%d" % n, b"stream", b"world", b"test"]) + b"\0"
        q = struct.pack(">HHHHHH", n & 0xFFFF, 0x0100, 1, 0, 0, 0) + name + struct.pack(">HH", 1, 1)
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.settimeout(1.0)
        try:
            s.sendto(q, ("172.19.0.2", 53))
            data, _ = s.recvfrom(512)
            if data[:2] == q[:2]:
                record("dns %.4f" % time.monotonic())
        except OSError:
            pass
        finally:
            s.close()
        time.sleep(pace)


def tcp_loop():
    ctx = ssl.create_default_context(cafile=ca)
    while not stopped():
        try:
            raw = socket.create_connection((trace_ip, 443), timeout=1.0)
            raw.settimeout(1.0)
            with ctx.wrap_socket(raw, server_hostname="www.cloudflare.com") as s:
                s.sendall(b"GET /cdn-cgi/trace HTTP/1.1\r\nHost: www.cloudflare.com\r\nConnection: close\r\n\r\n")
                body = b""
                while True:
                    chunk = s.recv(4096)
                    if not chunk:
                        break
                    body += chunk
            loc = ""
            for line in body.decode(errors="replace").splitlines():
                if line.startswith("loc="):
                    loc = line[4:]
            if loc:
                record("tcp %.4f %s" % (time.monotonic(), loc))
        except OSError:
            pass
        time.sleep(pace)


threads = [threading.Thread(target=dns_loop), threading.Thread(target=tcp_loop)]
for t in threads:
    t.start()
for t in threads:
    t.join()
