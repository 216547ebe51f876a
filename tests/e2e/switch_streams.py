#!/usr/bin/env python3
"""Traffic that spans a fast switch, as an ordinary program.

switch_streams.py DIR RELAY_PORT USER PASS SINK_IP SINK_PORT TRACE_IP CA
Before: a UDP association through the relay's SOCKS5 port (as the adapter
program makes them) sends "udp-before" to the sink, and an HTTPS keep-alive
stream through the tunnel gets one answer; writes DIR/ready. Waits for DIR/go.
After: the same association sends "udp-after"; the old stream is tried once
more. Writes DIR/result (JSON): whether the association's control connection is
still open and the stream's fate.
"""
import json
import os
import socket
import ssl
import struct
import sys
import time

d, relay_port, user, password, sink_ip, sink_port, trace_ip, ca = sys.argv[1:9]
relay_port, sink_port = int(relay_port), int(sink_port)


def recv_exact(s, n):
    b = b""
    while len(b) < n:
        c = s.recv(n - len(b))
        if not c:
            raise OSError("eof")
        b += c
    return b


ctl = socket.create_connection(("127.0.0.1", relay_port), timeout=5)
ctl.sendall(b"\x05\x01\x02")
assert recv_exact(ctl, 2) == b"\x05\x02"
ctl.sendall(b"\x01" + bytes([len(user)]) + user.encode() + bytes([len(password)]) + password.encode())
assert recv_exact(ctl, 2)[1] == 0
udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
udp.bind(("127.0.0.1", 0))
ctl.sendall(b"\x05\x03\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", udp.getsockname()[1]))
rep = recv_exact(ctl, 10)
assert rep[1] == 0, rep
bnd = (socket.inet_ntoa(rep[4:8]), struct.unpack(">H", rep[8:10])[0])
if bnd[0] == "0.0.0.0":
    bnd = ("127.0.0.1", bnd[1])
header = b"\x00\x00\x00\x01" + socket.inet_aton(sink_ip) + struct.pack(">H", sink_port)
udp.sendto(header + b"udp-before", bnd)

tls = ssl.create_default_context(cafile=ca)
stream = tls.wrap_socket(socket.create_connection((trace_ip, 443), timeout=5), server_hostname="www.cloudflare.com")
req = b"GET /cdn-cgi/trace HTTP/1.1\r\nHost: www.cloudflare.com\r\n\r\n"


def one_answer(s):
    s.sendall(req)
    data = b""
    while b"\r\n\r\n" not in data:
        c = s.recv(4096)
        if not c:
            raise OSError("eof")
        data += c
    head, body = data.split(b"\r\n\r\n", 1)
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":")[1])
    while len(body) < length:
        c = s.recv(4096)
        if not c:
            raise OSError("eof")
        body += c
    for line in body.decode().splitlines():
        if line.startswith("loc="):
            return line[4:]
    return ""


first_loc = one_answer(stream)
open(os.path.join(d, "ready"), "w").write(first_loc)
for _ in range(600):
    if os.path.exists(os.path.join(d, "go")):
        break
    time.sleep(0.05)

# A datagram that meets the association while it moves to the new core may be
# lost, as UDP may; the next ones must arrive through the new server.
for _ in range(3):
    udp.sendto(header + b"udp-after", bnd)
    time.sleep(0.1)
try:
    stream.settimeout(3)
    fate = "answered " + one_answer(stream)
except (OSError, ssl.SSLError):
    fate = "closed"
ctl.setblocking(False)
try:
    ctl_open = ctl.recv(1) != b""
except BlockingIOError:
    ctl_open = True
except OSError:
    ctl_open = False
json.dump({"first": first_loc, "stream": fate, "association": ctl_open}, open(os.path.join(d, "result"), "w"))
