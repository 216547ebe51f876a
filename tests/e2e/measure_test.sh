#!/usr/bin/env bash
# End to end: server measurement through the real service in the test world.
# "measure-start" answers "checking" at once; "measure-status" later gives
# "available" with the milliseconds and "NL" for server-nl, and "error" with
# "server_unreachable" once server-nl is down; the measurement core is gone
# after each job, and the client's interfaces, routes, rules and resolver are
# the same before and after. A connect during a job ends it ("cancelled") before
# the connect is answered; while connected, "measure-start" is refused.
#   measure_test.sh BUILD_DIR
set -u
source "$(dirname "$0")/checks.sh"
e2e_enter --world "$0" "$@"

world_up "$BUILD" || { echo "FAIL the world did not come up"; exit 1; }
sandbox_start_service "$BIN" || { echo "FAIL service did not start"; cat /private/tmp/service.stderr; exit 1; }

# field JSON KEY...: the value under those keys (JSON text unless a string).
field() {
  "$PY" -c 'import json,sys
v = json.loads(sys.argv[1] or "{}")
for k in sys.argv[2:]:
    v = v.get(k, "") if isinstance(v, dict) else ""
print(v if isinstance(v, str) else json.dumps(v, separators=(",", ":")))' "$@"
}
# measure PROFILE_FILE EXPECT_JSON: starts a job, prints the start answer's
# result, then polls until the job is done and prints the final result.
measure() {
  local cfg start st i
  cfg=$(cat "$1")
  start=$(ask "{\"id\":1,\"cmd\":\"measure-start\",\"config\":$cfg,\"expect\":$2}")
  field "$start" result
  for i in $(seq 1 600); do
    st=$(ask '{"id":2,"cmd":"measure-status"}')
    [ "$(field "$st" result status)" != checking ] && break
    sleep 0.05
  done
  field "$st" result
}
system_state() {
  echo "## links"; ip -o link show | sed 's/ link\/.*//'
  echo "## addresses"; ip -o addr show
  echo "## routes"; ip route show table all; ip -6 route show table all
  echo "## rules"; ip rule show; ip -6 rule show
  echo "## resolver"; cat /etc/resolv.conf
  echo "## dynamic store"; ls -A "$WORLD_SCUTIL_DIR" 2>/dev/null
}

# A fresh link's IPv6 link-local address settles (duplicate detection) on its
# own; wait for that so that only the measurement could change anything.
for _ in $(seq 1 100); do ip -6 addr show | grep -q tentative || break; sleep 0.1; done
before=$(system_state)

out=$(measure "$WORLD_PROFILE_NL" '["nl"]')
check "start answers checking at once" '{"status":"checking"}' "$(sed -n 1p <<<"$out")"
res=$(sed -n 2p <<<"$out")
echo "server-nl: $res"
check "live server-nl is available" "available NL" "$(field "$res" status) $(field "$res" country)"
ms=$(field "$res" milliseconds)
[[ "$ms" =~ ^[0-9]+$ ]] && [ "$ms" -gt 0 ]
check "milliseconds of the probe ($ms)" 0 $?
[ "$(field "$res" checkedAt)" -gt 0 ] 2>/dev/null
check "checkedAt set" 0 $?
check "no measurement core left after the job" "" "$(world_processes | grep -E ' (xray|v2ray)$')"

world_server_stop nl
out=$(measure "$WORLD_PROFILE_NL" '[]')
res=$(sed -n 2p <<<"$out")
echo "server-nl down: $res"
check "server-nl down" "error server_unreachable" "$(field "$res" status) $(field "$res" code)"
check "no measurement core left after the failed job" "" "$(world_processes | grep -E ' (xray|v2ray)$')"

check "interfaces, routes, rules and resolver unchanged" "$before" "$(system_state)"
check "nothing of the world's fakes left" "" "$(world_leftovers)"

# A connect during a job: server-nl takes connections but never answers (its
# process stopped), so the job waits in its probe through the server; the
# connect answers only after the job has ended, "cancelled", its core gone.
world_server_start nl
kill -STOP "${WORLD_SERVER[nl]}"
cfg=$(cat "$WORLD_PROFILE_NL")
start=$(ask "{\"id\":1,\"cmd\":\"measure-start\",\"config\":$cfg,\"expect\":[\"NL\"]}")
check "start while server-nl hangs" '{"status":"checking"}' "$(field "$start" result)"
sleep 2
de=$(cat "$WORLD_PROFILE_DE")
c=$(ask "{\"id\":3,\"cmd\":\"connect\",\"config\":$de,\"profile\":\"DE\",\"expect\":[\"DE\"]}")
check "connect accepted" true "$(field "$c" ok)"
st=$(ask '{"id":4,"cmd":"measure-status"}')
echo "measurement after connect: $(field "$st" result)"
check "the job ended before the connect answered" "error cancelled" \
  "$(field "$st" result status) $(field "$st" result code)"
# (one process per core: the core directory's program; v2ray runs as its child)
check "no measurement core beside the connection's" 1 "$(world_processes | grep -cE ' xray$')"
kill -CONT "${WORLD_SERVER[nl]}"

# While connected, no measurement starts.
for _ in $(seq 1 300); do
  s=$(ask '{"id":5,"cmd":"status"}')
  case $(field "$s" state status) in connected | error | offline) break ;; esac
  sleep 0.1
done
check "connected through server-de" "connected DE" "$(field "$s" state status) $(field "$s" state exit loc)"
r=$(ask "{\"id\":6,\"cmd\":\"measure-start\",\"config\":$cfg}")
check "measure-start while connected" '{"id":6,"ok":false,"error":"Отключите VPN для проверки сервера","code":"measure_unavailable"}' "$r"
st=$(ask '{"id":7,"cmd":"measure-status"}')
check "the last result stays readable" "error cancelled" "$(field "$st" result status) $(field "$st" result code)"
d=$(ask '{"id":8,"cmd":"disconnect"}')
check "disconnected" idle "$(field "$d" state status)"
check "nothing left after the connection" "" "$(world_leftovers)"

echo "measure e2e: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
