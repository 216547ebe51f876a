#!/usr/bin/python3
"""The test world's DNS server: answers A (and AAAA) queries for a fixed table of
names over UDP and TCP, NXDOMAIN for every other name, and logs who asked what.

    world_dns.py --listen ADDR [--port 53] --log FILE NAME=ADDR...
    world_dns.py query SERVER PORT NAME [tcp] [aaaa]
                                 (a client: prints the A, or AAAA, answers,
                                  "rcode=N" or "no-answer (...)")

With --sink ADDR:PORT (repeatable; [ADDR]:PORT for IPv6) it also takes UDP datagrams there and logs each one to
--sink-log as "SOURCE-ADDRESS PAYLOAD": a test can tell whether a datagram
sent from the client arrived in the internet.

With --aaaa-file FILE2, while FILE2 names an address, every AAAA answer is that
address instead (a resolver whose IPv6 answers lead nowhere); the file is read
at every query.

Each query is appended to FILE as one line "SOURCE-ADDRESS QTYPE NAME" before
it is answered, so a test that reads the log after its answer arrived sees it.
SIGTERM ends it.
"""
import argparse
import ipaddress
import signal
import socket
import socketserver
import struct
import sys
import threading

QTYPES = {1: "A", 28: "AAAA", 5: "CNAME", 15: "MX", 16: "TXT", 65: "HTTPS", 33: "SRV", 12: "PTR"}


def parse_question(msg):
    """(id, flags, qname, qtype, end of question) of a query, or None."""
    if len(msg) < 12:
        return None
    qid, flags, qd = struct.unpack("!HHH", msg[:6])
    if qd < 1:
        return None
    labels, i = [], 12
    while True:
        if i >= len(msg):
            return None
        n = msg[i]
        i += 1
        if n == 0:
            break
        if n & 0xC0 or i + n > len(msg):
            return None
        labels.append(msg[i:i + n].decode("ascii", "replace"))
        i += n
    if i + 4 > len(msg):
        return None
    qtype, qclass = struct.unpack("!HH", msg[i:i + 4])
    return qid, flags, ".".join(labels).lower(), qtype, i + 4


class Zone:
    def __init__(self, entries, log_path, aaaa_file=None):
        self.a, self.aaaa = {}, {}
        self.aaaa_file = aaaa_file
        for e in entries:
            name, _, addr = e.partition("=")
            ip = ipaddress.ip_address(addr)
            (self.a if ip.version == 4 else self.aaaa).setdefault(name.lower().rstrip("."), []).append(ip.packed)
        self.log_path = log_path
        self.lock = threading.Lock()

    def log(self, source, qtype, name):
        line = "%s %s %s\n" % (source, QTYPES.get(qtype, str(qtype)), name)
        with self.lock, open(self.log_path, "a") as f:
            f.write(line)

    def forced_aaaa(self):
        if not self.aaaa_file:
            return None
        try:
            with open(self.aaaa_file) as f:
                text = f.read().strip()
            return ipaddress.IPv6Address(text).packed if text else None
        except (OSError, ValueError):
            return None

    def answer(self, msg, source):
        q = parse_question(msg)
        if q is None:
            return None
        qid, flags, name, qtype, end = q
        self.log(source, qtype, name)
        known = name in self.a or name in self.aaaa
        records = []
        if qtype == 1:
            records = [(1, ip) for ip in self.a.get(name, [])]
        elif qtype == 28:
            records = [(28, ip) for ip in self.aaaa.get(name, [])]
            forced = self.forced_aaaa()
            if forced and records:
                records = [(28, forced)]
        rcode = 0 if known else 3
        # Response, the query's opcode and RD, RA set.
        rflags = 0x8000 | (flags & 0x7900) | 0x0080 | rcode
        out = struct.pack("!HHHHHH", qid, rflags, 1, len(records), 0, 0) + msg[12:end]
        for rtype, data in records:
            out += struct.pack("!HHHIH", 0xC00C, rtype, 1, 5, len(data)) + data
        return out


class UDPHandler(socketserver.BaseRequestHandler):
    def handle(self):
        data, sock = self.request
        out = self.server.zone.answer(data, self.client_address[0])
        if out:
            sock.sendto(out, self.client_address)


class TCPHandler(socketserver.BaseRequestHandler):
    def handle(self):
        conn = self.request
        conn.settimeout(10)
        try:
            while True:
                head = self._read(conn, 2)
                if not head:
                    return
                msg = self._read(conn, struct.unpack("!H", head)[0])
                if msg is None:
                    return
                out = self.server.zone.answer(msg, self.client_address[0])
                if out is None:
                    return
                conn.sendall(struct.pack("!H", len(out)) + out)
        except OSError:
            return

    @staticmethod
    def _read(conn, n):
        buf = b""
        while len(buf) < n:
            chunk = conn.recv(n - len(buf))
            if not chunk:
                return None
            buf += chunk
        return buf


def server_class(base, family):
    class S(socketserver.ThreadingMixIn, base):
        address_family = family
        allow_reuse_address = True
        daemon_threads = True
    return S


def drain(sock, log):
    while True:
        data, src = sock.recvfrom(2048)
        with open(log, "a") as f:
            f.write("%s %s\n" % (src[0], data.decode("ascii", "replace").strip()))


def query(server, port, name, tcp, qtype=1):
    """One A (qtype 1) or AAAA (28) query; prints each answer address of that
    type, or "rcode=N" when there is none."""
    import random
    qid = random.randrange(65536)
    msg = struct.pack("!HHHHHH", qid, 0x0100, 1, 0, 0, 0)
    msg += b"".join(bytes([len(l)]) + l.encode() for l in name.split(".")) + b"\0" + struct.pack("!HH", qtype, 1)
    fam = socket.AF_INET6 if ":" in server else socket.AF_INET
    with socket.socket(fam, socket.SOCK_STREAM if tcp else socket.SOCK_DGRAM) as s:
        s.settimeout(5)
        s.connect((server, port))
        if tcp:
            s.sendall(struct.pack("!H", len(msg)) + msg)
            n = struct.unpack("!H", TCPHandler._read(s, 2))[0]
            out = TCPHandler._read(s, n)
        else:
            s.send(msg)
            out = s.recv(4096)
    rid, flags, _, an = struct.unpack("!HHHH", out[:8])
    if rid != qid:
        print("id-mismatch")
        return 1
    q = parse_question(out)
    i, found = q[4], False
    for _ in range(an):
        i += 2  # compressed name
        rtype, _, _, rdlen = struct.unpack("!HHIH", out[i:i + 10])
        i += 10
        if rtype == qtype:
            print(socket.inet_ntop(socket.AF_INET if rtype == 1 else socket.AF_INET6, out[i:i + rdlen]))
            found = True
        i += rdlen
    if not found:
        print("rcode=%d" % (flags & 0xF))
    return 0


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "query":
        a = sys.argv[2:]
        try:
            sys.exit(query(a[0], int(a[1]), a[2], "tcp" in a[3:], 28 if "aaaa" in a[3:] else 1))
        except (OSError, TypeError, struct.error) as e:
            print("no-answer (%s)" % e.__class__.__name__)
            sys.exit(1)
    ap = argparse.ArgumentParser()
    ap.add_argument("--listen", action="append", required=True)
    ap.add_argument("--port", type=int, default=53)
    ap.add_argument("--log", required=True)
    ap.add_argument("--sink", action="append", default=[])
    ap.add_argument("--sink-log")
    ap.add_argument("--aaaa-file")
    ap.add_argument("names", nargs="*")
    a = ap.parse_args()
    zone = Zone(a.names, a.log, a.aaaa_file)
    servers = []
    for addr in a.listen:
        fam = socket.AF_INET6 if ":" in addr else socket.AF_INET
        for base, handler in ((socketserver.UDPServer, UDPHandler), (socketserver.TCPServer, TCPHandler)):
            s = server_class(base, fam)((addr, a.port), handler)
            s.zone = zone
            servers.append(s)
    for where in a.sink:
        host, _, port = where.rpartition(":")
        host = host.strip("[]")
        sink = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET, socket.SOCK_DGRAM)
        sink.bind((host, int(port)))
        threading.Thread(target=drain, args=(sink, a.sink_log), daemon=True).start()
    for s in servers:
        threading.Thread(target=s.serve_forever, daemon=True).start()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    print("ready", flush=True)
    signal.pause()


if __name__ == "__main__":
    main()
