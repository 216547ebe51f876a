#!/usr/bin/env bash
# The control channel against a hostile process of the owner, on the real service in
# the sandbox:
#  1. CONNS connections (8, the most the server serves) each send LINES "connect"
#     lines of 4 MiB whose profile is about 1.4 million empty lists; reports the
#     service's resident memory before, at its peak and after, and how long each
#     refusal took from the end of its line;
#  2. eight connections that never ask for anything, then the owner's fresh client:
#     whether and how fast its "hello" is answered.
# Usage: bench/ipc/hostile.sh BUILD_DIR [CONNS] [LINES]
set -u
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/tests/e2e/sandbox.sh"
sandbox_enter "$0" "$@"
build=$(cd "$1" && pwd)
conns=${2:-8}
lines=${3:-3}
bin="$build/src/service/vesk-service"
SOCK=/var/run/vesk/$SANDBOX_OWNER_UID.sock

rss() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$SERVICE_PID/status"; }

attacker=/private/tmp/vesk-hostile.py
cat >"$attacker" <<'EOF'
import json, socket, sys, threading, time

def connect(path):
    s = socket.socket(socket.AF_UNIX)
    s.connect(path)
    return s

def wide_profiles(path, conns, lines):
    limit = 4194304
    tail = "]}}"
    def line(i):
        head = '{"id":%d,"cmd":"connect","config":{"a":[' % i
        n = (limit - len(head) - len(tail) + 1) // 3
        return (head + ",".join(["[]"] * n) + tail + "\n").encode()
    payload = [line(i) for i in range(1, lines + 1)]
    times, codes, lost = [], {}, [0]
    mu = threading.Lock()
    def client():
        s = connect(path)
        f = s.makefile("rb")
        f.readline()  # the first state event
        for i, data in enumerate(payload, 1):
            s.sendall(data)
            sent = time.monotonic()
            while True:
                l = f.readline()
                if not l:
                    with mu:
                        lost[0] += 1
                    return
                j = json.loads(l)
                if j.get("id") == i:
                    with mu:
                        times.append((time.monotonic() - sent) * 1000)
                        codes[j.get("code", "ok")] = codes.get(j.get("code", "ok"), 0) + 1
                    break
        s.close()
    threads = [threading.Thread(target=client) for _ in range(conns)]
    began = time.monotonic()
    for t in threads: t.start()
    for t in threads: t.join()
    times.sort()
    print("wide_profiles: %d connections x %d lines of %d bytes in %.1f s" %
          (conns, lines, len(payload[0]) - 1, time.monotonic() - began))
    if times:
        print("refusal_ms: min %.1f  median %.1f  max %.1f" % (times[0], times[len(times) // 2], times[-1]))
    print("answers:", json.dumps(codes, ensure_ascii=False), " connections closed without an answer:", lost[0])

def idle_lockout(path):
    idle = [connect(path) for _ in range(8)]
    time.sleep(0.2)
    began = time.monotonic()
    s = connect(path)
    s.settimeout(5)
    f = s.makefile("rb")
    answer = None
    try:
        f.readline()
        s.sendall(b'{"id":1,"cmd":"hello"}\n')
        while True:
            l = f.readline()
            if not l:
                break
            j = json.loads(l)
            if j.get("id") == 1:
                answer = j
                break
    except (OSError, ValueError):
        pass
    took = (time.monotonic() - began) * 1000
    if answer and answer.get("ok"):
        print("idle_lockout: the fresh client's hello answered in %.1f ms with 8 idle connections open" % took)
    else:
        print("idle_lockout: the fresh client was closed without an answer (%.1f ms)" % took)
    for c in idle: c.close()

def small(path):
    # The same refusal for a small profile: what the engine's own checks cost.
    s = connect(path)
    f = s.makefile("rb")
    f.readline()
    took = []
    for i in range(1, 11):
        began = time.monotonic()
        s.sendall(b'{"id":%d,"cmd":"connect","config":{"a":[[]]}}\n' % i)
        while json.loads(f.readline()).get("id") != i:
            pass
        took.append((time.monotonic() - began) * 1000)
    took.sort()
    print("small_profile_refusal_ms: min %.1f  median %.1f" % (took[0], took[len(took) // 2]))

if sys.argv[1] == "small":
    small(sys.argv[2])
elif sys.argv[1] == "wide":
    wide_profiles(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
else:
    idle_lockout(sys.argv[2])
EOF
chmod 0644 "$attacker"

sandbox_start_service "$bin" || { echo "the service did not start" >&2; exit 1; }
sleep 0.5
echo "rss_before_kib=$(rss VmRSS)  peak_before_kib=$(rss VmHWM)"
sandbox_as "$SANDBOX_OWNER_UID" "$PY" "$attacker" small "$SOCK"
sandbox_as "$SANDBOX_OWNER_UID" "$PY" "$attacker" wide "$SOCK" "$conns" "$lines"
sleep 1
echo "rss_peak_kib=$(rss VmHWM)  rss_after_kib=$(rss VmRSS)"
sandbox_as "$SANDBOX_OWNER_UID" "$PY" "$attacker" idle "$SOCK"
