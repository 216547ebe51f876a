#!/usr/bin/env bash
# End to end in the test world, through the real service and `vesk-service ctl`
# only, at the service's own waits: a connection to server-de carries an ordinary
# program's traffic and name lookups; a switchable one has the relay between the
# adapter and the core; disconnecting, and stopping the service while connected
# or while an attempt probes a dead server, leave nothing behind.
#   connect_test.sh BUILD_DIR
set -u
source "$(dirname "$0")/checks.sh"
e2e_enter --world "$0" "$@"
ctl() { sandbox_as "$SANDBOX_OWNER_UID" "$BIN" ctl "$@"; }
status_of() { "$PY" -c 'import json,sys; print(json.loads(sys.argv[1])["state"]["status"])' "$1"; }
wait_status() {  # wait_status STATUS SECONDS
  local i
  for i in $(seq 1 $(($2 * 10))); do
    [ "$(status_of "$(owner_state)")" = "$1" ] && return 0
    sleep 0.1
  done
  return 1
}
# The SOCKS port the adapter program was last started with (from its journal).
singbox_socks_port() {
  "$PY" - "$WORLD_SINGBOX_JOURNAL" <<'PYEOF'
import json, sys
port = ""
for line in open(sys.argv[1]):
    ev = json.loads(line)
    if ev.get("event") == "start":
        for o in ev["config"].get("outbounds", []):
            if o.get("type") == "socks":
                port = o.get("server_port")
print(port)
PYEOF
}
stages() { grep -o '"stage":"[a-z-]*"' | cut -d'"' -f4 | uniq | tr '\n' ' '; }
# Nothing of a connection is left: no core, adapter program, scutil session,
# adapter, rule; the resolver is the world's own again.
assert_clean() {
  check "$1: nothing left" "" "$(world_leftovers)"
  check "$1: resolver restored" "$WORLD_DNS_IP" "$(world_resolver)"
}

world_up "$BUILD" || { echo "world did not come up"; exit 1; }
sandbox_start_service "$BIN" || { echo "service did not start"; cat /private/tmp/service.stderr; exit 1; }
direct=$(world_trace_as "$SANDBOX_OTHER_UID")
check "without the tunnel" "ip=$WORLD_CLIENT_IP loc=RU" "$direct"

# --- connect to server-de through ctl ------------------------------------------
out=$(ctl connect "$WORLD_PROFILE_DE"); status=$?
check "ctl connect status" 0 "$status"
check "stages" "prepare core server tun verify " "$(stages <<<"$out")"
last=$(tail -n1 <<<"$out")
contains "connected" '"status":"connected"' "$last"
contains "exit" '"exit":{"loc":"DE","ip":"203.0.x.x","directIp":"' "$last"
# The direct exit is whichever family's direct probe answered first: the
# client's own address, masked, over IPv4 or IPv6 (the world is dual-stack).
check "direct exit: the client's own" 1 "$(grep -cE '"directIp":"(198\.51\.x\.x|IPv6)"' <<<"$last")"
contains "expected country from the flag" '"expect":["DE"]' "$last"

world_dns_log_clear
check "an ordinary program goes through server-de" "ip=$WORLD_DE_IP loc=DE" "$(world_trace_as "$SANDBOX_OTHER_UID")"
lookups=$(world_dns_log)
contains "its lookup went through the tunnel" "$WORLD_DE_IP A www.cloudflare.com" "$lookups"
# (The core itself resolves its server's name directly, as it must.)
check "no lookup of it from the client itself" "" "$(grep "^$WORLD_CLIENT_IP .* www.cloudflare.com" <<<"$lookups")"
check "resolver points at the adapter" "172.19.0.2" "$(world_resolver)"

out=$(ctl disconnect); status=$?
check "ctl disconnect status" 0 "$status"
contains "disconnecting then idle" '"status":"disconnecting"' "$(sed -n '$!p' <<<"$out")"
contains "idle last" '"status":"idle"' "$(tail -n1 <<<"$out")"
assert_clean "disconnect"
check "cleanup stages in order" "tun start,tun done,dns start,dns done,xray start,xray done,relay start,relay done,retired start,retired done" \
  "$(grep -o 'cleanup stage=[a-z]* \(start\|done\)' "$LOG" | tail -10 | sed 's/cleanup stage=//' | paste -sd,)"
contains "disconnect logged" "отключено, адаптер снят" "$(cat "$LOG")"
check "direct again" "ip=$WORLD_CLIENT_IP loc=RU" "$(world_trace_as "$SANDBOX_OTHER_UID")"

# --- switchable: the relay stands between the adapter and the core --------------
profile=$(cat "$WORLD_PROFILE_DE")
ask_lines --events 1 "{\"id\":2,\"cmd\":\"connect\",\"config\":$profile,\"profile\":\"World de\",\"expect\":[\"DE\"],\"switchable\":true,\"fastSwitch\":true,\"serverHosts\":[\"$WORLD_DE_HOST\"]}" >/dev/null
wait_status connected 60 || failure "switchable connect did not finish: $(owner_state)"
check "switchable: traffic flows" "ip=$WORLD_DE_IP loc=DE" "$(world_trace_as "$SANDBOX_OTHER_UID")"
svc_ports=$(ss -Hltnp | grep "pid=$SERVICE_PID," | awk '{print $4}' | sed 's/.*://' | sort -n | paste -sd' ')
sb_port=$(singbox_socks_port)
contains "adapter sends to the relay's port" "$sb_port" "$svc_ports"
ctl disconnect >/dev/null
assert_clean "switchable disconnect"

# --- SIGTERM while connected --------------------------------------------------------
ctl connect "$WORLD_PROFILE_DE" >/dev/null
check "connected again" connected "$(status_of "$(owner_state)")"
kill -TERM "$SERVICE_PID"
wait "$SERVICE_PID"
check "service stopped cleanly" 0 "$?"
assert_clean "SIGTERM while connected"

# --- SIGTERM while an attempt probes a dead server ---------------------------------
sandbox_start_service "$BIN" || { echo "service did not restart"; exit 1; }
world_server_stop de
ctl connect "$WORLD_PROFILE_DE" >/private/tmp/pending.out 2>&1 &
pending=$!
for _ in $(seq 1 100); do grep -q '"stage":"server"' /private/tmp/pending.out && break; sleep 0.1; done
contains "attempt in its server stage" '"stage":"server"' "$(cat /private/tmp/pending.out)"
sleep 1
kill -TERM "$SERVICE_PID"
wait "$SERVICE_PID"
check "service stopped during the attempt" 0 "$?"
wait "$pending"
assert_clean "SIGTERM during the server stage"
world_server_start de

report
