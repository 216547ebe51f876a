#!/usr/bin/env bash
# What a user cares about, in the dual-stack test world: a request over IPv6
# through the tunnel; the server going down with the kill switch on (nothing
# leaks over either family while a program keeps trying) and the recovery when
# it returns; a fast switch from DE to NL on the same adapter; once
# disconnected, a measurement of NL. Never fails the demo.
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-build}" && pwd)
bin="$build/src/service/vesk-service"
if [ "${VESK_SANDBOX:-}" != 1 ]; then
  [ "$(id -u)" = 0 ] || { echo "(dual-stack demo skipped: needs root for its sandbox)"; exit 0; }
fi
source "$root/tests/e2e/sandbox.sh"
source "$root/tests/e2e/world.sh"
sandbox_enter "$0" "$@"
SOCK=/var/run/vesk/$SANDBOX_OWNER_UID.sock
OTHER=$SANDBOX_OTHER_UID
ask() { sandbox_as "$SANDBOX_OWNER_UID" "$PY" "$root/tests/e2e/client.py" "$SOCK" "$1" | tail -n 1; }
state() { ask '{"id":9,"cmd":"status"}'; }
# brief STATE-LINE: the fields a user sees.
brief() {
  "$PY" -c 'import json,sys
s = json.loads(sys.argv[1]).get("state", {})
e = s.get("exit") or {}
print("   state: %s%s%s%s" % (s.get("status"), " stage=" + s["stage"] if s.get("stage") else "",
      " exit=%s %s" % (e.get("loc"), e.get("ip")) if e else "", " blocked" if s.get("blocked") else ""))' "$1" 2>/dev/null
}
# until NEEDLE SECONDS: prints each new state line until one holds NEEDLE.
until_state() {
  local st last="" end=$((SECONDS + $2))
  while [ $SECONDS -lt $end ]; do
    st=$(brief "$(state)")
    [ "$st" != "$last" ] && echo "$st" && last=$st
    [[ "$st" == *"$1"* ]] && return 0
    sleep 0.2
  done
  return 1
}
request() {  # request ID PROFILE-FILE NAME COUNTRY
  printf '{"id":%s,"cmd":"connect","config":%s,"profile":"%s","expect":["%s"],"kill":true,"switchable":true,"fastSwitch":true,"serverHosts":["%s","%s"]}' \
    "$1" "$(cat "$2")" "$3" "$4" "$WORLD_DE_HOST" "$WORLD_NL_HOST"
}
adapter() { world_processes | awk '$2=="sing-box"{print $1}'; }

world_up "$build" || { echo "(the world did not come up)"; exit 0; }
world_singbox_switches "{\"core_uid\":$WORLD_OWNER_UID}"
sandbox_start_service "$bin" || { echo "service did not start:"; cat /private/tmp/service.stderr; exit 0; }

echo "== connect to server-de with the kill switch on: the state lines until connected"
ask "$(request 1 "$WORLD_PROFILE_DE" "World de" DE)" >/dev/null
until_state connected 60 || echo "   (not connected)"
echo "== an ordinary program's request over IPv6 goes through the tunnel: the trace endpoint sees server-de's IPv6 address"
t6=$(world_trace_url_as "$OTHER" "$WORLD_TRACE_URL6")
echo "   to $WORLD_TRACE_URL6: ${t6:-nothing (request failed)}"

echo "== server-de goes down: the service notices, blocks the network, and nothing leaks over IPv4 or IPv6 while a program keeps trying"
world_leaks_reset
world_server_stop de
( while :; do
    world_trace_as "$OTHER" --max-time 1 >/dev/null
    world_trace6_as "$OTHER" --max-time 1 >/dev/null
    sleep 0.2
  done ) &
tries=$!
ask '{"id":2,"cmd":"recheck"}' >/dev/null
until_state blocked 45 || echo "   (not blocked)"
echo "   leak meter: $(world_leaks)"
echo "== server-de returns: the connection comes back on its own adapter"
world_server_start de
ask '{"id":3,"cmd":"recheck"}' >/dev/null
until_state connected 60 || echo "   (not reconnected)"
kill "$tries" 2>/dev/null
wait "$tries" 2>/dev/null
echo "   leak meter for the whole outage: $(world_leaks)"

echo "== a fast switch to server-nl: the exit changes, the adapter program stays"
before=$(adapter)
ask "$(request 4 "$WORLD_PROFILE_NL" "World nl" NL)" >/dev/null
until_state "exit=NL" 30 || echo "   (no switch)"
echo "   adapter program before $before, after $(adapter); a program now sees $(world_trace_as "$OTHER")"

echo "== disconnect: everything is released"
ask '{"id":7,"cmd":"disconnect"}' >/dev/null
until_state idle 30 >/dev/null
left=$(world_leftovers)
echo "   left behind: ${left:-nothing}"
echo "== a measurement of server-nl once disconnected (its own core; the network is not touched)"
m=$(ask "{\"id\":5,\"cmd\":\"measure-start\",\"config\":$(cat "$WORLD_PROFILE_NL"),\"expect\":[\"NL\"]}")
echo "   start: $m"
for _ in $(seq 1 200); do
  [[ "$m" == *'"checking"'* ]] || break
  sleep 0.1
  m=$(ask '{"id":6,"cmd":"measure-status"}')
done
echo "   result: $m"

left=$(world_leftovers)
echo "   left behind after the measurement: ${left:-nothing}"
kill -TERM "$SERVICE_PID"; wait "$SERVICE_PID"
