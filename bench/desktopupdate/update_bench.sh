#!/usr/bin/env bash
# The inner half of bench/desktopupdate/run.sh, run inside the update test world.
# Arguments after the three programs: PADDING_MIB ROUNDS SHAPED_MIB SHAPED_ROUNDS APPLY_ROUNDS.
set -u
source /opt/vesk/update_lib.sh
PAD=${4:-200} ROUNDS=${5:-3} SHAPED_PAD=${6:-40} SHAPED_ROUNDS=${7:-2} APPLY_ROUNDS=${8:-3}
world_setup || exit 1
release 0.4.39 && release 0.4.40 - "$PAD" || exit 1
install_product 0.4.39 || exit 1
publish 0.4.40
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
mibs() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.1f", b / 1048576 / s }'; }
last_timing() { tail -n 1 $MIRROR_ROOT/.timings | cut -d' ' -f3; }

# await_status WANTED: one owner connection polls "update-status" every 20 ms (a
# new client process per poll would take a core away from the download it times);
# fails at "error".
await_status() {
  setpriv --reuid=501 --regid=501 --clear-groups -- /usr/bin/python3 - $SOCK "$1" <<'PY'
import json, socket, sys, time
s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); f = s.makefile("rb")
while True:
    s.sendall(b'{"id":5,"cmd":"update-status"}\n')
    while True:
        d = json.loads(f.readline())
        if d.get("id") == 5: break
    st = d["result"]["status"]
    if st == sys.argv[2]: sys.exit(0)
    if st == "error": sys.exit(1)
    time.sleep(0.02)
PY
}

# The running service's process and its CPU time so far (user and system, all its
# threads, ended ones included), in clock ticks.
service_pid() { pid_by_cmdline "helper/vesk-service macos-service"; }
cpu_ticks() { awk '{ sub(/.*\) /, ""); print $12 + $13 }' /proc/$1/stat; }

# download_rounds LABEL ROUNDS ARCHIVE SERVING: curl, then the updater, the same
# archive from the same mirror in each round. Throughput is the archive size over
# the mirror's own time to send the body; "wall" is curl's run and the updater's
# "update-check" to "ready" (which also covers the manifest, the program's copy
# into the job and the status polls). CPU time: curl's own, and the service's over
# the whole check (manifest, download, digest, the copy of the program, the polls).
download_rounds() {
  local label=$1 rounds=$2 name=$3 serving=$4 r
  local archive=$MIRROR_ROOT/win/updates/$name url=https://${MIRROR_HOSTS[0]}/win/updates/$name
  local size
  size=$(stat -c %s "$archive")
  echo "$label: archive_bytes=$size"
  for r in $(seq 1 "$rounds"); do
    # curl into a file on the same kind of file system, synced, as the updater does.
    local t0 t1 t2 t3 c_send u_send
    t0=$(date +%s%N)
    /usr/bin/time -o /private/curl.cpu -f "%U %S" curl -sS -o "$UPD_ROOT.curl" "$url" && sync "$UPD_ROOT.curl"
    t1=$(date +%s%N)
    c_send=$(last_timing)
    rm -f "$UPD_ROOT.curl"
    restart_service "$serving"
    "$OPT/vesk-service" recover-desktop-updates
    rm -rf "$UPD_ROOT"
    local pid ticks0 ticks1
    pid=$(service_pid)
    ticks0=$(cpu_ticks "$pid")
    t2=$(date +%s%N)
    ask '{"id":1,"cmd":"update-check"}' >/dev/null
    await_status ready || { echo "$label round $r: the download failed"; exit 1; }
    t3=$(date +%s%N)
    ticks1=$(cpu_ticks "$pid")
    u_send=$(last_timing)
    echo "$label round $r: curl $(mibs $size $c_send) MiB/s (mirror send ${c_send}s, wall $(( (t1 - t0) / 1000000 )) ms);" \
      "updater $(mibs $size $u_send) MiB/s (mirror send ${u_send}s, wall $(( (t3 - t2) / 1000000 )) ms);" \
      "updater/curl throughput $(awk -v c="$c_send" -v u="$u_send" 'BEGIN { printf "%.3f", c / u }');" \
      "CPU s: curl $(awk '{ printf "%.2f", $1 + $2 }' /private/curl.cpu), service $(awk -v t=$((ticks1 - ticks0)) -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.2f", t / hz }')"
  done
}

# apply_once FROM TO: the app asks and quits at once; a poller says hello every 5 ms
# and gives the control socket's gap between the old service's last answer and the
# new one's first.
apply_once() {
  local from=$1 to=$2 job poller app t0 t1 i
  job=$(ls -d "$UPD_ROOT"/job-* | head -n 1)
  setpriv --reuid=501 --regid=501 --clear-groups -- /usr/bin/python3 - $SOCK "$from" >/private/poll.out 2>&1 <<'PY' &
import json, socket, sys, time
path, old = sys.argv[1], sys.argv[2]
last_old = first_new = None
end = time.monotonic() + 120
while time.monotonic() < end and first_new is None:
    now = time.monotonic()
    try:
        s = socket.socket(socket.AF_UNIX); s.settimeout(1); s.connect(path)
        f = s.makefile("rb"); s.sendall(b'{"id":1,"cmd":"hello"}\n')
        while True:
            d = json.loads(f.readline())
            if d.get("id") == 1: break
        s.close()
        v = d["result"]["service"]
        if v == old: last_old = now
        elif last_old is not None: first_new = now
    except Exception:
        pass
    time.sleep(0.005)
print(f"downtime_ms={(first_new - last_old) * 1000:.0f}" if first_new and last_old else "downtime_ms=unknown")
PY
  poller=$!
  sleep 0.3
  app=$(start_app)
  wait_for 10 grep -qs "started $app" /private/tmp/.vesk-fake-app/log
  t0=$(date +%s%N)
  ask "{\"id\":2,\"cmd\":\"update-apply\",\"clientPid\":$app}" >/dev/null
  kill -TERM $app
  for i in $(seq 1 24000); do
    grep -q '"status":"done"' "$job/result.json" 2>/dev/null && break
    grep -q failed "$job/result.json" 2>/dev/null && { echo "apply failed"; break; }
    sleep 0.005
  done
  t1=$(date +%s%N)
  wait $poller
  echo "apply $from -> $to: apply_to_done_ms=$(( (t1 - t0) / 1000000 )) $(cat /private/poll.out); installed: $(installed_state)"
}

download_rounds loopback "$ROUNDS" VESK-0.4.40-macOS-arm64.tar.gz 0.4.39

# Several applies, each from the version the one before installed.
from=0.4.39 to=0.4.40
for a in $(seq 1 "$APPLY_ROUNDS"); do
  if [ "$a" -gt 1 ]; then
    from=$to to=0.4.$((40 + a - 1))
    release "$to" && publish "$to" || exit 1
    restart_service "$from"
    rm -rf "$UPD_ROOT"
    ask '{"id":1,"cmd":"update-check"}' >/dev/null
    await_status ready || { echo "download of $to failed"; exit 1; }
  fi
  apply_once "$from" "$to"
done

# A link shaped like a home connection: every packet on loopback is redirected to a
# tun device whose queue is paced at 100 Mbit/s (tbf) and whose reader hands each
# packet back 20 ms later (40 ms round trip); the kernel here has no netem. The
# MTU is an Ethernet one so that TCP grows its window as on such a link.
SHAPED=0.4.60
release $SHAPED - "$SHAPED_PAD" && publish $SHAPED || exit 1
/usr/bin/python3 - dly0 20 >/private/delay.out 2>&1 <<'PY' &
import collections, fcntl, os, select, struct, sys, time
name, delay = sys.argv[1], float(sys.argv[2]) / 1000
fd = os.open("/dev/net/tun", os.O_RDWR | os.O_NONBLOCK)
fcntl.ioctl(fd, 0x400454CA, struct.pack("16sH22x", name.encode(), 0x0001 | 0x1000))  # TUNSETIFF: tun, no header
held = collections.deque()
print("ready", flush=True)
while True:
    r, _, _ = select.select([fd], [], [], max(0.0, held[0][0] - time.monotonic()) if held else None)
    if r:
        while True:
            try:
                p = os.read(fd, 65600)
            except BlockingIOError:
                break
            held.append((time.monotonic() + delay, p))
    now = time.monotonic()
    while held and held[0][0] <= now:
        os.write(fd, held.popleft()[1])
PY
wait_for 10 grep -q ready /private/delay.out || { echo "delay line did not start"; cat /private/delay.out; exit 1; }
ip link set lo mtu 1500
ip link set dly0 up mtu 1500
for k in route_localnet accept_local; do sysctl -qw net.ipv4.conf.dly0.$k=1; done
sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.dly0.rp_filter=0
tc qdisc add dev dly0 root tbf rate 100mbit burst 32kb latency 100ms || exit 1
tc qdisc add dev lo handle ffff: ingress || exit 1
tc filter add dev lo parent ffff: protocol all bpf bytecode "1,6 0 0 4294967295," \
  action mirred egress redirect dev dly0 || exit 1
download_rounds "100 Mbit/s, 40 ms" "$SHAPED_ROUNDS" VESK-$SHAPED-macOS-arm64.tar.gz "$to"
