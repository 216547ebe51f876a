#!/usr/bin/env python3
"""The chaos driver's inside: seeded random steps of control and faults against
the real service in the test world, each followed by a settle and by invariants
checked against the world itself (trace endpoint, DNS server, leak meter,
process table, links and rules, resolver), never against the service's word.

Run by run.sh inside the sandbox, as root, with the world's environment:
    chaos.py --service-pid PID --bin SERVICE [--seed N] [--steps K] [--soak MIN] [--keep-going]

Replay: every decision (step kind, its target, its options, its delays) comes
from one random.Random(seed) drawn a fixed number of times per step, whatever
the service did, so `--seed N --steps K` repeats the same sequence of actions.
What the timing decides (which state a fault meets) is judged by the invariants.
"""
import argparse
import collections
import json
import os
import random
import re
import signal
import socket
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from world_bench import pct  # noqa: E402

E = os.environ
OWNER, OTHER = int(E["WORLD_OWNER_UID"]), int(E["WORLD_OTHER_UID"])
WORLD_SH = E["WORLD_SH"]
E2E = os.path.dirname(WORLD_SH)
SOCK = f"/var/run/vesk/{OWNER}.sock"
SERVICE_LOG = "/Library/Application Support/VESK/logs/service.log"
SERVERS = {"de": (E["WORLD_DE_IP"], "DE", E["WORLD_DE_HOST"]), "nl": (E["WORLD_NL_IP"], "NL", E["WORLD_NL_HOST"])}
PROFILES = {c: json.load(open(E[f"WORLD_PROFILE_{c.upper()}"])) for c in SERVERS}
CLIENT_IP = E["WORLD_CLIENT_IP"]
CLIENT_IP6 = E["WORLD_CLIENT_IP6"]
DNS_IP = E["WORLD_DNS_IP"]
BLOCKED_APP = "/Applications/Blocked.app"
# The adapter's address, which the resolver names while a lease holds it.
ADAPTER_DNS = "172.19.0.2"

# Bounds the waits take from the service's own limits: a first attempt is at
# most 12 s of core readiness + 30 s for the server + 20 s for the adapter + 25 s
# of verification; teardown adds its 4 + 3 s of grace; a health check runs every
# 15 s and takes up to 4 s; a blocker's adapter has 15 s and maintenance ticks
# every 2 s; a measurement ends shortly after its 25 s limit.
SETTLE_LIMIT = 12 + 30 + 20 + 25 + 4 + 3 + 10
HEALTH_NOTICE = 15 + 4 + 2
BLOCK_LIMIT = 15 + 2 + 3
MEASURE_LIMIT = 25 + 2 + 3
GRACE = 4 + 1  # a retired or stopped process's grace
STATUS_LIMIT_MS = 100
# The service's descriptors, threads and private memory are compared with its
# first idle sample: a leak per step would cross these within a long run.
FD_ROOM, THREAD_ROOM, MEM_ROOM_KIB = 64, 64, 64 * 1024


def now():
    return time.monotonic()


class Violation(Exception):
    pass


# --- the world ------------------------------------------------------------------------
def run(args, timeout=30, uid=None):
    if uid is not None:
        args = ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups", "--"] + list(args)
    try:
        return subprocess.run(args, capture_output=True, text=True, timeout=timeout).stdout
    except subprocess.TimeoutExpired:
        return ""


def world(helper, *args, timeout=30):
    return run(["bash", WORLD_SH, helper, *args], timeout=timeout).strip()


def procs():
    """The running (not zombie) processes of the world's cores, adapters and
    resolver sessions, and the service: name -> [pid]."""
    out = collections.defaultdict(list)
    for p in os.listdir("/proc"):
        if not p.isdigit():
            continue
        try:
            with open(f"/proc/{p}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        comm = stat[stat.index("(") + 1:stat.rindex(")")]
        if stat[stat.rindex(")") + 2] == "Z":
            continue
        if comm in ("sing-box", "v2ray", "xray", "scutil", "vesk-service"):
            out[comm].append(int(p))
            out["ppid:" + p] = [int(stat[stat.rindex(")") + 2:].split()[1])]
    # A resolver lease is one scutil session; the fake's watcher of that
    # session is its child and no lease of its own.
    out["lease"] = [p for p in out["scutil"] if out["ppid:%d" % p][0] not in out["scutil"]]
    return out


def find_pids(needle):
    """Processes whose command line contains needle (the world's daemons)."""
    found = []
    for p in os.listdir("/proc"):
        if p.isdigit():
            try:
                with open(f"/proc/{p}/cmdline", "rb") as f:
                    if needle.encode() in f.read():
                        found.append(int(p))
            except OSError:
                pass
    return sorted(found)


def resolver_entries():
    try:
        out = subprocess.run(["/usr/sbin/scutil"], input="list\nquit\n", capture_output=True, text=True,
                             timeout=10).stdout
    except subprocess.TimeoutExpired:
        return 0
    return len([ln for ln in out.splitlines() if "VESK-DNS" in ln])


def client_online():
    """The client's default routes back, and nothing else: the network's return
    leaves the system resolver to whoever holds it."""
    run(["ip", "route", "replace", "default", "via", E["WORLD_CLIENT_GW"], "dev", E["WORLD_IFACE"]])
    run(["ip", "-6", "route", "replace", "default", "via", E["WORLD_CLIENT_GW6"], "dev",
         E["WORLD_IFACE"]])


def leaks():
    out = world("leaks")
    return int(out.rsplit("total=", 1)[1]) if "total=" in out else -1, out


def traffic():
    """Every kind of traffic an ordinary program sends, by another user and by
    root: HTTPS by name over both families, DNS over UDP and TCP, datagrams."""
    for uid in (OTHER, 0):
        world("trace_as", str(uid), "--max-time", "2")
        world("trace6_as", str(uid), "--max-time", "2")
        run([sys.executable, f"{E2E}/world_dns.py", "query", DNS_IP, "53", "www.cloudflare.com"], 4, uid)
        run([sys.executable, f"{E2E}/world_dns.py", "query", DNS_IP, "53", "example.com", "tcp"], 4, uid)
        for addr, fam in ((E["WORLD_TRACE_IP"], socket.AF_INET), (E["WORLD_TRACE_IP6"], socket.AF_INET6)):
            run([sys.executable, "-c", "import socket,sys; s=socket.socket(int(sys.argv[3]), socket.SOCK_DGRAM); "
                 "s.sendto(b'x', (sys.argv[1], int(sys.argv[2])))", addr, "9999", str(int(fam))], 4, uid)
    time.sleep(0.2)


# --- the service's control channel, as its owner ---------------------------------------
class Channel:
    def __init__(self):
        # The service admits only its owner's uid: connect with the owner's
        # effective ids, then take root's back.
        os.setegid(OWNER)
        os.seteuid(OWNER)
        try:
            self.s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.s.settimeout(30)
            self.s.connect(SOCK)
        finally:
            os.seteuid(0)
            os.setegid(0)
        self.f = self.s.makefile("rb")
        self.next_id = 1

    def call(self, req):
        req = dict(req, id=self.next_id)
        self.next_id += 1
        t0 = now()
        self.s.sendall(json.dumps(req).encode() + b"\n")
        while True:
            line = self.f.readline()
            if not line:
                raise OSError("the service closed the channel")
            msg = json.loads(line)
            if msg.get("id") == req["id"]:
                return msg, (now() - t0) * 1000

    def close(self):
        try:
            self.s.close()
        except OSError:
            pass


# --- the driver ---------------------------------------------------------------------------
class Driver:
    def __init__(self, args):
        self.args = args
        self.bin = args.bin
        self.rng = random.Random(args.seed)
        self.service_pid = args.service_pid
        self.ch = None
        self.history = collections.deque(maxlen=12)
        self.violations = []
        self.settle = collections.defaultdict(list)  # kind -> seconds
        self.latencies = []
        self.slowest = (0.0, "")
        self.samples = []  # (step, fds, threads, private KiB, segment)
        self.segment = 0
        self.baseline = None
        # What only the driver changes, so it follows from the seed alone.
        self.stopped = set()
        self.offline = False
        self.last_connect = None
        # What the service showed: a run that has been connected must block on a loss.
        self.run_connected = False
        self.run_kill = False
        self.step_no = 0
        self.kind = ""

    # -- channel
    def chan(self):
        if self.ch is None:
            self.ch = Channel()
        return self.ch

    def call(self, req):
        try:
            msg, ms = self.chan().call(req)
        except (OSError, ValueError):
            if self.ch:
                self.ch.close()
            self.ch = None
            msg, ms = self.chan().call(req)
        return msg, ms

    def status(self):
        msg, ms = self.call({"cmd": "status"})
        self.note_latency(ms)
        st = msg["state"]
        if st.get("status") == "connected" and not st.get("switching"):
            self.run_connected = True
        return st

    def note_latency(self, ms):
        self.latencies.append(ms)
        if ms > self.slowest[0]:
            self.slowest = (ms, f"step {self.step_no} {self.kind}")

    def measure_status(self):
        return self.call({"cmd": "measure-status"})[0].get("result", {}).get("status", "")

    def fail(self, text, st=None):
        raise Violation(text + (f"\n  state: {json.dumps(st, ensure_ascii=False)}" if st is not None else ""))

    # -- the steps
    def connect_request(self, server, kill, apps, switchable, fast):
        req = {"cmd": "connect", "config": PROFILES[server], "profile": f"chaos {server}",
               "expect": [SERVERS[server][1]], "kill": kill}
        if apps:
            req["killApps"] = [BLOCKED_APP]
        if switchable:
            req.update(switchable=True, fastSwitch=fast, serverHosts=[SERVERS["de"][2], SERVERS["nl"][2]])
        return req

    def do_connect(self, req, note):
        msg, _ = self.call(req)
        if not msg.get("ok"):
            self.fail(f"connect refused: {msg}")
        st = self.status()
        if not st.get("switching"):
            # A new attempt: a new run, which has not been connected yet.
            self.run_connected = False
            self.run_kill = bool(req.get("kill"))
        return note + f" -> attempt {msg['result']['attempt']}" + (" (fast switch)" if st.get("switching") else "")

    def signal_procs(self, name, sig, r):
        pids = procs().get(name, [])
        if not pids:
            return f"no {name}"
        pid = sorted(pids)[int(r * len(pids))]
        try:
            os.kill(pid, sig)
        except ProcessLookupError:
            return f"{name} {pid} gone"
        return f"{name} {pid}"

    def restart_service(self, sig):
        pid = self.service_pid
        if self.ch:
            self.ch.close()
            self.ch = None
        os.kill(pid, sig)
        end = now() + 30
        while now() < end and pid in procs().get("vesk-service", []):
            time.sleep(0.05)
        if pid in procs().get("vesk-service", []):
            self.fail(f"the service did not end after signal {sig} within 30 s")
        # An orderly stop tears every connection down before it ends (judged
        # once the next service serves, so that the run can go on).
        left = self.leftovers() if sig == signal.SIGTERM else ""
        p = subprocess.Popen([self.bin, "macos-service", "--owner-uid", str(OWNER)],
                             stderr=open("/private/tmp/service.stderr", "a"), stdout=subprocess.DEVNULL)
        self.service_pid = p.pid
        with open("/private/tmp/chaos.service.pid", "w") as f:
            f.write(str(p.pid))
        # Serving means answering: a killed predecessor's socket file is still
        # there, and refuses until the new service listens.
        end = now() + 10
        while True:
            try:
                self.status()
                break
            except (OSError, ValueError):
                self.ch = None
            if p.poll() is not None or now() > end:
                self.fail("the restarted service did not serve within 10 s")
            time.sleep(0.05)
        self.run_connected = False
        self.segment += 1
        self.baseline = None
        if left:
            self.fail("SIGTERM of the service left:\n  " + left.replace("\n", "\n  "))
        return f"new service {p.pid}"

    def clients(self, r):
        """Several clients at once, one of them closing with a request unanswered."""
        chans = [Channel() for _ in range(2 + int(r * 4))]
        for i, c in enumerate(chans):
            c.s.sendall(json.dumps({"id": 1, "cmd": ("hello", "status", "diagnostics")[i % 3]}).encode() + b"\n")
        chans[-1].close()
        for c in chans[:-1]:
            line = c.f.readline()
            while line and json.loads(line).get("id") != 1:
                line = c.f.readline()
            if not line or not json.loads(line).get("ok"):
                self.fail(f"a client among {len(chans)} was not answered: {line!r}")
            c.close()
        return f"{len(chans)} clients"

    def ctl(self, r):
        word = ("status", "diagnostics", "disconnect")[int(r * 3)]
        p = subprocess.run(["setpriv", f"--reuid={OWNER}", f"--regid={OWNER}", "--clear-groups", "--",
                            self.bin, "ctl", word], capture_output=True, text=True, timeout=120)
        if p.returncode != 0:
            self.fail(f"ctl {word} exited {p.returncode}: {p.stdout[-300:]} {p.stderr[-300:]}")
        if word == "disconnect":
            self.run_connected = False
        return f"ctl {word}"

    # The step table: kind -> weight. Every step draws the same number of values.
    KINDS = {
        "connect": 12, "switch": 10, "disconnect": 7, "measure": 3, "recheck": 3, "update-check": 2, "ctl": 3,
        "clients": 3, "kill-core": 5, "kill-adapter": 4, "kill-scutil": 3, "hang-core": 3, "server-stop": 3,
        "server-start": 4, "stall": 3, "offline": 2, "online": 3, "service-term": 2, "service-kill": 1,
    }

    def draw(self):
        kinds = list(self.KINDS)
        kind = self.rng.choices(kinds, weights=[self.KINDS[k] for k in kinds])[0]
        r = [self.rng.random() for _ in range(7)]
        # A quarter of the steps act twice before settling, a random moment
        # apart: a fault that meets a switch being prepared, a connect that
        # meets a recovery.
        second = self.rng.choices(kinds, weights=[self.KINDS[k] for k in kinds])[0] if r[6] < 0.25 else None
        r2 = [self.rng.random() for _ in range(7)]
        return kind, r, second, r2

    def act(self, kind, r):
        server = "de" if r[0] < 0.5 else "nl"
        if kind == "connect":
            kill, apps, switchable = r[1] < 0.5, r[2] < 0.3, r[3] < 0.6
            fast = switchable and r[4] < 0.7
            self.last_connect = (server, kill, apps, switchable, fast)
            return self.do_connect(self.connect_request(server, kill, apps, switchable, fast),
                                   f"connect {server} kill={kill} apps={apps} switchable={switchable} fast={fast}")
        if kind == "switch":
            # The last connect's options to the server drawn: a fast switch when
            # the running connection allows it, a new attempt otherwise.
            _, kill, apps, _, _ = self.last_connect or ("de", False, False, True, True)
            self.last_connect = (server, kill, apps, True, True)
            return self.do_connect(self.connect_request(server, kill, apps, True, True), f"switch to {server}")
        if kind == "disconnect":
            msg, _ = self.call({"cmd": "disconnect"})
            self.run_connected = False
            return "disconnect -> " + msg.get("state", {}).get("status", "?")
        if kind == "measure":
            msg, _ = self.call({"cmd": "measure-start", "config": PROFILES[server], "expect": [SERVERS[server][1]]})
            return f"measure {server} -> {msg.get('code') or msg.get('result', {}).get('status')}"
        if kind == "recheck":
            self.call({"cmd": "recheck"})
            return "recheck"
        if kind == "update-check":
            msg, _ = self.call({"cmd": "update-check"})
            return f"update-check -> {msg.get('code') or msg.get('result', {}).get('status')}"
        if kind == "ctl":
            return self.ctl(r[1])
        if kind == "clients":
            return self.clients(r[1])
        if kind == "kill-core":
            return "kill -9 " + self.signal_procs("v2ray", signal.SIGKILL, r[1])
        if kind == "kill-adapter":
            return "kill -9 " + self.signal_procs("sing-box", signal.SIGKILL, r[1])
        if kind == "kill-scutil":
            return "kill -9 " + self.signal_procs("scutil", signal.SIGKILL, r[1])
        if kind == "hang-core":
            hold = 1 + r[2] * 9
            pids = procs().get("v2ray", [])
            for p in pids:
                os.kill(p, signal.SIGSTOP)
            time.sleep(hold)
            for p in pids:
                try:
                    os.kill(p, signal.SIGCONT)
                except ProcessLookupError:
                    pass
            return f"core {pids} stopped for {hold:.1f} s"
        if kind == "server-stop":
            world("server_stop", server)
            self.stopped.add(server)
            return f"server {server} stopped"
        if kind == "server-start":
            world("server_start", server)
            self.stopped.discard(server)
            return f"server {server} started"
        if kind == "stall":
            what = "vesk-fake-trace" if r[1] < 0.5 else "world_dns.py"
            hold = 1 + r[2] * 9
            pids = find_pids(what)
            for p in pids:
                os.kill(p, signal.SIGSTOP)
            time.sleep(hold)
            for p in pids:
                os.kill(p, signal.SIGCONT)
            return f"{what} stalled for {hold:.1f} s"
        if kind == "offline":
            world("client_offline")
            self.offline = True
            return "client offline"
        if kind == "online":
            client_online()
            self.offline = False
            return "client online"
        if kind == "service-term":
            return "SIGTERM, " + self.restart_service(signal.SIGTERM)
        if kind == "service-kill":
            return "SIGKILL, " + self.restart_service(signal.SIGKILL)
        raise AssertionError(kind)

    # -- settle and invariants
    def settled(self, st):
        s = st.get("status")
        if st.get("switching"):
            return False
        if s in ("idle", "connected", "error", "offline"):
            return True
        # A recovery (quick retries of up to a whole attempt each, then waits of
        # 15, 30, 60 s) is a state of its own, not a passage; a failing health
        # check ("verify") is one, bounded by its three checks.
        return s == "reconnecting" and st.get("stage") != "verify" and bool(st.get("retry") or st.get("error"))

    def wait_settled(self):
        t0 = now()
        last, since = None, None
        while True:
            st = self.status()
            key = (st.get("status"), st.get("stage"), st.get("retry"), st.get("attempt"), st.get("switching"))
            if self.settled(st) and key == last:
                if now() - since >= 0.6:
                    break
            else:
                last, since = key, now()
            if now() - t0 > SETTLE_LIMIT:
                self.fail(f"the state did not settle within {SETTLE_LIMIT} s", st)
            time.sleep(0.15)
        if self.measure_status() == "checking":
            end = t0 + MEASURE_LIMIT
            while self.measure_status() == "checking":
                if now() > end:
                    self.fail(f"a measurement still checking after {MEASURE_LIMIT} s")
                time.sleep(0.2)
        return now() - t0

    def check_processes(self):
        """At most one running core plus one measurement core, never two adapters,
        at most one resolver lease (a stopped process gets its grace)."""
        end = now() + GRACE
        while True:
            p = procs()
            bad = []
            if len(p["v2ray"]) > 2:
                bad.append(f"{len(p['v2ray'])} cores {p['v2ray']}")
            if len(p["sing-box"]) > 1:
                bad.append(f"{len(p['sing-box'])} adapter programs {p['sing-box']}")
            if len(p["lease"]) > 1:
                bad.append(f"{len(p['lease'])} scutil sessions {p['lease']}")
            adapters = [ln for ln in run(["ip", "-o", "link", "show"]).splitlines() if re.search(r": utun\d+", ln)]
            if len(adapters) > 1:
                bad.append(f"{len(adapters)} adapters")
            n = resolver_entries()
            if n > 1:
                bad.append(f"{n} resolver entries")
            if not bad:
                return
            if now() > end:
                self.fail("; ".join(bad))
            time.sleep(0.3)

    def check_connected(self, st):
        """An ordinary program's request by name leaves from the connected
        server's address, and its lookup reaches the DNS server from the server.
        A world that broke under a connection is noticed by the next health check."""
        end = now() + HEALTH_NOTICE
        while True:
            server = (st.get("profile") or "").replace("chaos ", "")
            ip, cc, _ = SERVERS.get(server, ("?", "?", "?"))
            got = world("trace_as", str(OTHER), "--max-time", "4")
            name = f"c{self.args.seed}-{self.step_no}-{int(now() * 1000) % 100000}.chaos.world.test"
            run([sys.executable, f"{E2E}/world_dns.py", "query", DNS_IP, "53", name], 8, OTHER)
            with open(E["WORLD_DNS_LOG"]) as f:
                asked = [ln.split()[0] for ln in f if ln.split()[-1:] == [name]]
            direct = [a for a in asked if a in (CLIENT_IP, CLIENT_IP6)]
            if direct:
                self.fail(f"connected, but the lookup of {name} left the client directly: {asked}", st)
            resolver = world("resolver")
            ok = got == f"ip={ip} loc={cc}" and ip in asked and resolver == ADAPTER_DNS
            now_st = self.status()
            if ok or now_st.get("status") != "connected" or now_st.get("switching"):
                return
            if now() > end:
                self.fail(f"'connected' to {server} for {HEALTH_NOTICE} s, but the request gave '{got}' "
                          f"and the lookup came from {asked}, the resolver {resolver}", now_st)
            st = now_st
            time.sleep(1)

    def check_blocked(self, st):
        """Kill switch on and a connection lost: the network is held, and nothing
        leaves the client, over either family."""
        end = now() + BLOCK_LIMIT
        while not (st.get("blocked") and procs()["sing-box"]):
            if st.get("status") in ("connected", "idle") or not self.settled(st):
                return
            if now() > end:
                self.fail(f"kill switch on, the connection lost, and nothing holds the network for {BLOCK_LIMIT} s", st)
            time.sleep(0.5)
            st = self.status()
        # With a program list the blocker holds only the listed programs and
        # lets every other one leave directly, as the user asked; the meter
        # cannot tell programs apart, so such a state is not judged by it (the
        # program-list kill-switch test proves the listed program's side).
        if self.last_connect and self.last_connect[2]:
            return
        world("leaks_reset")
        traffic()
        total, detail = leaks()
        after = self.status()
        # A state that moved on meanwhile (a recovery that succeeded, a new
        # blocker after a fault) judges nothing: the handover is not held to zero.
        if total != 0 and after.get("blocked") and after.get("status") == st.get("status") \
                and after.get("attempt") == st.get("attempt"):
            self.fail(f"blocked, yet the leak meter counted: {detail}", after)

    def leftovers(self):
        """world_leftovers: the fake adapter program's rules go with it however
        it ends (its watcher removes them after a SIGKILL), as the real one's
        routes do, so whatever is left is the service's."""
        return world("leftovers")

    def check_idle(self, what="idle"):
        if self.measure_status() == "checking":
            return
        left = self.leftovers()
        if left:
            self.fail(f"{what}, but left behind:\n  " + left.replace("\n", "\n  "))
        if not self.offline:
            got = world("trace_as", str(OTHER), "--max-time", "4")
            if got != f"ip={CLIENT_IP} loc=RU":
                self.fail(f"{what}, but a direct request gave '{got}'")

    def check_latency(self):
        ms = sorted(self.call({"cmd": "status"})[1] for _ in range(3))
        for m in ms:
            self.note_latency(m)
        # The driver shares two cores with the world: one slow answer may be its
        # own scheduling, three in a row are the service's.
        if ms[0] > STATUS_LIMIT_MS:
            self.fail(f"status answered in {ms} ms")

    def sample(self):
        pid = self.service_pid
        try:
            fds = len(os.listdir(f"/proc/{pid}/fd"))
            with open(f"/proc/{pid}/status") as f:
                threads = int(re.search(r"^Threads:\s+(\d+)", f.read(), re.M).group(1))
            with open(f"/proc/{pid}/smaps_rollup") as f:
                text = f.read()
            priv = sum(int(v) for v in re.findall(r"^Private_(?:Clean|Dirty):\s+(\d+)", text, re.M))
        except (OSError, AttributeError):
            return
        self.samples.append((self.step_no, fds, threads, priv, self.segment))
        if self.baseline is None:
            self.baseline = (fds, threads, priv)
            return
        b = self.baseline
        if fds > b[0] + FD_ROOM or threads > b[1] + THREAD_ROOM or priv > b[2] + MEM_ROOM_KIB:
            self.fail(f"resources grew: fds {b[0]}->{fds}, threads {b[1]}->{threads}, private KiB {b[2]}->{priv}")

    def check(self):
        st = self.status()
        self.check_latency()
        self.check_processes()
        s = st.get("status")
        if s == "connected" and not st.get("switching"):
            self.check_connected(st)
        elif s == "idle":
            self.check_idle()
            self.sample()
        elif s in ("error", "offline") and not st.get("blocked") and not (self.run_kill and self.run_connected):
            # A failed attempt cleans up before it says so: holding no block,
            # it holds nothing at all.
            self.check_idle(f"{s} and not blocked")
        if self.run_kill and self.run_connected and s in ("reconnecting", "error", "offline"):
            self.check_blocked(st)
        elif st.get("blocked") and s != "connected":
            self.check_blocked(st)
        return st

    # -- the run
    def step(self, i, kind, r, second, r2):
        self.step_no, self.kind = i, kind
        t0 = now()
        key = kind + ("+" + second if second else "")
        self.history.append(f"step {i} {key}: ...")
        note = self.act(kind, r)
        if second:
            time.sleep(r[5] * 3)
            note += f"; after {r[5] * 3:.1f} s: " + self.act(second, r2)
        self.history[-1] = f"step {i} {key}: {note} | then checking"
        took = self.wait_settled()
        st = self.check()
        self.history.pop()
        self.settle[kind].append(took)
        line = (f"step {i} {key}: {note} | settled in {took:.1f} s: {st.get('status')}"
                f"{'/' + st['stage'] if st.get('stage') else ''}{' blocked' if st.get('blocked') else ''}"
                f"{' profile=' + st['profile'] if st.get('profile') else ''}"
                f"{' error=' + st['error'].get('code', '') if st.get('error') else ''} ({now() - t0:.1f} s)")
        self.history.append(line)
        print(line, flush=True)

    def report_violation(self, i, text):
        print(f"\nVIOLATION at step {i} (seed {self.args.seed}): {text}", flush=True)
        print(f"replay: bench/chaos/run.sh BUILD_DIR --seed {self.args.seed} --steps {i}")
        print("last steps:")
        for ln in self.history:
            print("  " + ln)
        print("service log, last lines:")
        try:
            with open(SERVICE_LOG, encoding="utf-8", errors="replace") as f:
                for ln in f.readlines()[-25:]:
                    print("  " + ln.rstrip())
        except OSError:
            pass
        self.violations.append((i, text.splitlines()[0]))
        if self.args.save:
            # The sandbox's files vanish with it: keep the evidence outside.
            os.makedirs(self.args.save, exist_ok=True)
            for src in (SERVICE_LOG, E["WORLD_DNS_LOG"], E["WORLD_SINGBOX_JOURNAL"], "/private/tmp/service.stderr"):
                try:
                    with open(src, "rb") as f, open(os.path.join(self.args.save, f"step{i}-" + os.path.basename(src)),
                                                     "wb") as g:
                        g.write(f.read())
                except OSError:
                    pass

    def restore_world(self):
        """Servers up, routes back: the world as a next run expects it."""
        for s in sorted(self.stopped):
            world("server_start", s)
        self.stopped.clear()
        if self.offline:
            client_online()
            self.offline = False

    def chaos(self):
        t_start = now()
        self.sample()
        for i in range(1, self.args.steps + 1):
            if self.args.minutes and now() - t_start > self.args.minutes * 60:
                print(f"time is up after {i - 1} steps")
                break
            kind, r, second, r2 = self.draw()
            try:
                self.step(i, kind, r, second, r2)
            except Violation as v:
                self.report_violation(i, str(v))
                if not self.args.keep_going:
                    break
        self.finish(t_start)

    def soak(self):
        """A connected, switchable session: a fast switch every minute, a fault
        every five; the invariants after each; memory and descriptors at start and end."""
        t_start = now()
        faults = ["kill-core", "kill-adapter", "kill-scutil", "hang-core", "stall", "server-outage", "network-outage"]
        self.last_connect = ("de", True, False, True, True)
        self.do_connect(self.connect_request("de", True, False, True, True), "soak connect")
        self.wait_settled()
        first = self.take_sample()
        minute = 0
        end = t_start + self.args.soak * 60
        while now() < end:
            minute += 1
            target = t_start + minute * 60
            while now() < target:
                time.sleep(0.5)
            server = "nl" if minute % 2 else "de"
            r = [self.rng.random() for _ in range(7)]
            try:
                if minute % 5 == 0:
                    fault = faults[int(r[0] * len(faults))]
                    if fault == "server-outage":
                        note = self.act("server-stop", r) + "; " + (time.sleep(5 + r[2] * 20) or self.act("server-start", r))
                    elif fault == "network-outage":
                        note = self.act("offline", r) + "; " + (time.sleep(5 + r[2] * 20) or self.act("online", r))
                    else:
                        note = self.act(fault, r)
                    kind = fault
                else:
                    kind = "switch"
                    note = self.do_connect(self.connect_request(server, True, False, True, True), f"switch to {server}")
                self.step_no = minute
                took = self.wait_settled()
                st = self.check()
                self.settle[kind].append(took)
                line = f"minute {minute} {kind}: {note} | settled in {took:.1f} s: {st.get('status')}"
                self.history.append(line)
                print(line, flush=True)
            except Violation as v:
                self.report_violation(minute, str(v))
                self.restore_world()
        last = self.take_sample()
        print(f"soak: service at start fds={first[0]} threads={first[1]} private_kib={first[2]}; "
              f"at end fds={last[0]} threads={last[1]} private_kib={last[2]}")
        self.finish(t_start)

    def take_sample(self):
        pid = self.service_pid
        fds = len(os.listdir(f"/proc/{pid}/fd"))
        with open(f"/proc/{pid}/status") as f:
            threads = int(re.search(r"^Threads:\s+(\d+)", f.read(), re.M).group(1))
        with open(f"/proc/{pid}/smaps_rollup") as f:
            priv = sum(int(v) for v in re.findall(r"^Private_(?:Clean|Dirty):\s+(\d+)", f.read(), re.M))
        return fds, threads, priv

    def finish(self, t_start):
        # The end of a run is a step of its own: everything released.
        self.restore_world()
        try:
            self.call({"cmd": "disconnect"})
            self.wait_settled()
            self.check_processes()
            self.check_idle()
            self.sample()
        except Violation as v:
            self.report_violation(self.step_no + 1, "after the final disconnect: " + str(v))
        print(f"\nseed {self.args.seed}: {self.step_no} steps in {now() - t_start:.0f} s, "
              f"{len(self.violations)} invariant violations")
        for i, text in self.violations:
            print(f"  step {i}: {text}")
        print("settle seconds per step kind (n p50 p90 max):")
        for k in sorted(self.settle):
            v = self.settle[k]
            print(f"  {k:13} {len(v):4} {pct(v, 50):6.1f} {pct(v, 90):6.1f} {max(v):6.1f}")
        if self.latencies:
            print(f"status answer ms: p50 {pct(self.latencies, 50):.2f} p99 {pct(self.latencies, 99):.2f} "
                  f"max {max(self.latencies):.2f} ({self.slowest[1]}) over {len(self.latencies)} answers")
        for seg in sorted({s[4] for s in self.samples}):
            pts = [s for s in self.samples if s[4] == seg]
            if len(pts) >= 2:
                print(f"service {seg} at idle, {len(pts)} samples from step {pts[0][0]} to {pts[-1][0]}: "
                      f"fds {pts[0][1]}->{pts[-1][1]} (slope {slope(pts, 1):+.3f}/step), "
                      f"threads {pts[0][2]}->{pts[-1][2]} (slope {slope(pts, 2):+.3f}/step), "
                      f"private KiB {pts[0][3]}->{pts[-1][3]} (slope {slope(pts, 3):+.1f}/step)")


def slope(pts, k):
    xs = [p[0] for p in pts]
    ys = [p[k] for p in pts]
    mx, my = sum(xs) / len(xs), sum(ys) / len(ys)
    d = sum((x - mx) ** 2 for x in xs)
    return sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / d if d else 0.0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--service-pid", type=int, required=True)
    ap.add_argument("--bin", required=True)
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--steps", type=int, default=50)
    ap.add_argument("--soak", type=float, default=0)
    ap.add_argument("--keep-going", action="store_true")
    ap.add_argument("--minutes", type=float, default=0, help="no new step after this long")
    ap.add_argument("--save", help="a directory outside the sandbox for the logs of each violation")
    args = ap.parse_args()
    if args.seed is None:
        args.seed = int.from_bytes(os.urandom(4), "big")
    print(f"chaos: seed {args.seed}, " + (f"soak {args.soak} min" if args.soak else f"{args.steps} steps"), flush=True)
    d = Driver(args)
    d.soak() if args.soak else d.chaos()
    sys.exit(1 if d.violations else 0)


if __name__ == "__main__":
    main()
