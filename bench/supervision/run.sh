#!/usr/bin/env bash
# Supervision figures for the real service in the test world, connected to
# server-de with the kill switch on:
#   - from a core's kill -9 to "connected" again, N times (p50 and max);
#   - the service's CPU while it supervises an idle connection for S seconds
#     (utime + stime from /proc, as a share of one core);
#   - packets the leak meter counted over those outages;
#   - from the default routes' return after an outage of the physical network
#     to "connected" again, N times.
# Usage: bench/supervision/run.sh BUILD_DIR [N=10] [IDLE_SECONDS=300]
set -u
source "$(dirname "$0")/../lib/world.sh"
bench_world_up "$0" "$@"
n=${2:-10}
idle=${3:-300}
ask() { sandbox_as "$SANDBOX_OWNER_UID" "$PY" "$e2e/client.py" "$sock" "$1" | tail -1; }
wait_connected() {
  for _ in $(seq 1 600); do
    [[ "$(ask '{"id":9,"cmd":"status"}')" == *'"status":"connected"'* ]] && return 0
    sleep 0.05
  done
  return 1
}
# Another user's program that keeps sending: UDP and TCP connections, over IPv4
# and IPv6, every 20 ms.
generator_start() {
  (
    exec setpriv --reuid="$WORLD_OTHER_UID" --regid="$WORLD_OTHER_UID" --clear-groups -- /usr/bin/python3 -c '
import socket, sys, time
t4, t6, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
u4 = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
u6 = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
while True:
    for s, a in ((u4, t4), (u6, t6)):
        try: s.sendto(b"x", (a, port))
        except OSError: pass
    for fam, a in ((socket.AF_INET, t4), (socket.AF_INET6, t6)):
        c = socket.socket(fam); c.settimeout(0.01)
        try: c.connect((a, 443))
        except OSError: pass
        c.close()
    time.sleep(0.02)
' "$WORLD_TRACE_IP" "$WORLD_TRACE_IP6" "$WORLD_SINK_PORT"
  ) &
  GEN=$!
  SANDBOX_PIDS+=("$GEN")
}
generator_stop() { kill "$GEN"; wait "$GEN" 2>/dev/null; }
# The meter sees the generator when nothing holds the network.
world_leaks_reset
generator_start
sleep 1
generator_stop
echo "leaks_in_1_s_without_a_tunnel (the meter's control): $(world_leaks)"

ask "$(printf '{"id":1,"cmd":"connect","config":%s,"profile":"de","kill":true}' "$(cat "$WORLD_DIR/profile-de.json")")" >/dev/null
wait_connected || { echo "not connected"; exit 1; }

# report NAME MS...: the times sorted, then their median and maximum.
report() {
  local name=$1 sorted
  shift
  sorted=$(printf '%s\n' "$@" | sort -n)
  echo "${name}_ms: $(tr '\n' ' ' <<<"$sorted")"
  echo "${name}_p50_ms=$(sed -n "$((($# + 1) / 2))p" <<<"$sorted") max_ms=$(tail -1 <<<"$sorted")"
}

world_leaks_reset
generator_start
times=()
for i in $(seq 1 "$n"); do
  core=$(world_processes | awk '$2=="v2ray"{print $1}')
  t0=$(date +%s%N)
  kill -KILL "$core"
  # The state only says "connected" again once the new core is up.
  for _ in $(seq 1 100); do [[ "$(ask '{"id":9,"cmd":"status"}')" != *'"status":"connected"'* ]] && break; sleep 0.01; done
  wait_connected || { echo "not connected after kill $i"; exit 1; }
  t1=$(date +%s%N)
  times+=($(((t1 - t0) / 1000000)))
done
report core_kill_to_connected "${times[@]}"
generator_stop
echo "leaks_during_${n}_core_outages (traffic sent throughout): $(world_leaks)"

# The physical network goes (both default routes) and returns after a delay
# that lands in a different phase each time (a health check, a quick retry's
# sleep, an attempt's server loop); the clock runs from the routes' return.
delays=(0.3 1.1 2.4 4.0 6.5 0.8 1.8 3.1 5.0 9.5)
route_times=()
# phase STATUS-JSON: what the supervisor was doing when the routes came back.
phase() {
  "$PY" -c '
import json, sys
s = json.loads(sys.argv[1]).get("state", {})
if s.get("stage") == "verify" and s.get("exit"): print("health_check")
elif s.get("stage"): print("attempt")
elif s.get("error"): print("recovery_wait")
else: print("retry_sleep")
' "$1"
}
declare -A phase_times=()
for i in $(seq 1 "$n"); do
  ip route del default via "$WORLD_CLIENT_GW" dev "$WORLD_IFACE"
  ip -6 route del default via "$WORLD_CLIENT_GW6" dev "$WORLD_IFACE"
  for _ in $(seq 1 600); do [[ "$(ask '{"id":9,"cmd":"status"}')" == *'"status":"reconnecting"'* ]] && break; sleep 0.05; done
  sleep "${delays[$(((i - 1) % ${#delays[@]}))]}"
  at=$(ask '{"id":9,"cmd":"status"}')
  t0=$(date +%s%N)
  ip route add default via "$WORLD_CLIENT_GW" dev "$WORLD_IFACE"
  ip -6 route add default via "$WORLD_CLIENT_GW6" dev "$WORLD_IFACE"
  wait_connected || { echo "not connected after the routes returned ($i)"; exit 1; }
  t1=$(date +%s%N)
  ms=$(((t1 - t0) / 1000000))
  route_times+=("$ms")
  p=$(phase "$at")
  phase_times[$p]+="$ms "
done
report route_return_to_connected "${route_times[@]}"
# The same by what the supervisor was doing at the return: a health check on
# the connection (still "connected", its check failing), a quick retry's sleep,
# a recovery wait, or an attempt under way.
for p in health_check retry_sleep recovery_wait attempt; do
  [ -n "${phase_times[$p]:-}" ] || continue
  # shellcheck disable=SC2086
  report "route_return_in_${p}" ${phase_times[$p]}
done

ticks=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$SERVICE_PID/stat"; }
c0=$(cpu) t0=$(date +%s%N)
sleep "$idle"
c1=$(cpu) t1=$(date +%s%N)
awk -v c=$((c1 - c0)) -v hz="$ticks" -v ns=$((t1 - t0)) -v s="$idle" \
  'BEGIN{printf "idle_supervision_cpu_pct=%.3f over %d s (%d ticks)\n", 100 * c / hz / (ns / 1e9), s, c}'
echo "health_checks_in_that_time=$(grep -c 'health trigger=timer' "$SANDBOX_SERVICE_LOG")"
