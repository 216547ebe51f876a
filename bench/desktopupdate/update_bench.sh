#!/usr/bin/env bash
# The inner half of bench/desktopupdate/run.sh, run inside the update test world.
set -u
source /opt/vesk/update_lib.sh
PAD=${4:-200} ROUNDS=${5:-3}
world_setup || exit 1
release 0.4.39 && release 0.4.40 - "$PAD" || exit 1
install_product 0.4.39 || exit 1
publish 0.4.40
archive=$MIRROR_ROOT/win/updates/VESK-0.4.40-macOS-arm64.tar.gz
size=$(stat -c %s $archive)
url=https://${MIRROR_HOSTS[0]}/win/updates/VESK-0.4.40-macOS-arm64.tar.gz
echo "archive_bytes=$size"
mibs() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.1f", b / 1048576 / s }'; }
last_timing() { tail -n 1 $MIRROR_ROOT/.timings | cut -d' ' -f3; }
status_is() { [ "$(field "$(ask '{"id":5,"cmd":"update-status"}')" 'd["result"]["status"]')" = "$1" ]; }

for r in $(seq 1 "$ROUNDS"); do
  # curl into a file on the same kind of file system, synced, as the updater does.
  t0=$(date +%s%N)
  curl -sS -o "$UPD_ROOT.curl" "$url" && sync "$UPD_ROOT.curl"
  t1=$(date +%s%N)
  c_send=$(last_timing)
  rm -f "$UPD_ROOT.curl"
  restart_service 0.4.39
  "$OPT/vesk-service" recover-desktop-updates
  rm -rf "$UPD_ROOT"
  t2=$(date +%s%N)
  ask '{"id":1,"cmd":"update-check"}' >/dev/null
  until status_is ready; do
    status_is error && { echo "round $r: the download failed"; exit 1; }
    sleep 0.01
  done
  t3=$(date +%s%N)
  u_send=$(last_timing)
  echo "round $r: curl $(mibs $size $c_send) MiB/s (mirror send ${c_send}s, wall $(( (t1 - t0) / 1000000 )) ms);" \
    "updater $(mibs $size $u_send) MiB/s (mirror send ${u_send}s, check to ready $(( (t3 - t2) / 1000000 )) ms);" \
    "ratio $(awk -v c="$c_send" -v u="$u_send" 'BEGIN { printf "%.2f", c / u }')"
done

# Apply: the app asks and quits at once; a poller says hello every 5 ms.
job=$(ls -d "$UPD_ROOT"/job-* | head -n 1)
setpriv --reuid=501 --regid=501 --clear-groups -- /usr/bin/python3 - $SOCK >/private/poll.out 2>&1 <<'PY' &
import json, socket, sys, time
path = sys.argv[1]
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
        if v == "0.4.39": last_old = now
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
echo "apply_to_done_ms=$(( (t1 - t0) / 1000000 ))"
cat /private/poll.out
echo "installed: $(installed_state)"
