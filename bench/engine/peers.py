#!/usr/bin/env python3
"""The world's own programs started alone, as the service starts them, timed.

peers.py CORE_DIR SING_BOX_JOURNAL N   (root, inside the world, the service idle)
The connect's "core" and "tun" stages are mostly these programs' own start: the
core's from its start to its SOCKS port accepting (what the service's readiness
wait ends on), the adapter program's from its start to its adapter being up
(what the service's adapter wait ends on), with the configuration of the service's
last connect as the journal recorded it. Their p50 beside the stages tells how
much of each stage is the service's own.
"""
import fcntl
import json
import os
import signal
import socket
import statistics
import struct
import subprocess
import sys
import time

IFF_UP = 0x1
SIOCGIFFLAGS = 0x8913


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def accepts(port):
    with socket.socket() as s:
        try:
            s.connect(("127.0.0.1", port))
            return True
        except OSError:
            return False


def timed_start(argv, cfg, env, cwd, ready, what):
    """Starts the program with its configuration on stdin as the service does and
    returns the seconds until ready() holds, the program then stopped (SIGTERM)."""
    t0 = time.monotonic()
    p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env,
                         cwd=cwd)
    p.stdin.write(json.dumps(cfg).encode())
    p.stdin.close()
    while not ready():
        if p.poll() is not None:
            raise SystemExit(f"the {what} ended before it was ready")
        time.sleep(0.001)
    took = time.monotonic() - t0
    p.send_signal(signal.SIGTERM)
    p.wait()
    return took


def core_start(core_dir):
    port = free_port()
    cfg = {"inbounds": [{"listen": "127.0.0.1", "port": port, "protocol": "socks", "settings": {"auth": "noauth"}}],
           "outbounds": [{"protocol": "freedom"}]}
    env = {"PATH": "/usr/bin:/bin", "XRAY_LOCATION_ASSET": core_dir}
    return timed_start([os.path.join(core_dir, "xray"), "run", "-c", "stdin:"], cfg, env, core_dir,
                       lambda: accepts(port), "core")


def adapter_flags(name):
    """The interface's flags in this network namespace (sysfs may show another's),
    or None when there is no such interface."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            req = fcntl.ioctl(s.fileno(), SIOCGIFFLAGS, struct.pack("16sH14x", name.encode(), 0))
        except OSError:
            return None
    return struct.unpack("16sH14x", req)[1]


def adapter_start(core_dir, cfg, name):
    env = {"PATH": "/usr/bin:/bin:/usr/sbin:/sbin", "LANG": "C", "HOME": "/var/empty", "TMPDIR": "/private/tmp"}
    up = lambda: (adapter_flags(name) or 0) & IFF_UP != 0
    took = timed_start([os.path.join(core_dir, "sing-box"), "run", "-c", "stdin", "--disable-color"], cfg, env,
                       core_dir, up, "adapter program")
    while adapter_flags(name) is not None:
        time.sleep(0.005)
    return took


def main():
    core_dir, journal, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
    cfg = None
    with open(journal) as f:
        for line in f:
            ev = json.loads(line)
            if ev.get("event") == "start":
                cfg = ev["config"]
    if cfg is None:
        raise SystemExit("no start of the adapter program in its journal")
    name = next(i["interface_name"] for i in cfg["inbounds"] if i.get("type") == "tun")
    ms = lambda v: f"{statistics.median(v) * 1000:.0f} ms"
    cores = [core_start(core_dir) for _ in range(n)]
    adapters = [adapter_start(core_dir, cfg, name) for _ in range(n)]
    print(f"the world's programs alone ({n} starts each, p50):")
    print(f"  core start to its port accepting      {ms(cores)}")
    print(f"  adapter program start to adapter up   {ms(adapters)}")


if __name__ == "__main__":
    main()
