#!/usr/bin/env bash
# End to end in the test world, through the real service's socket: a switchable
# connection to server-de moves to server-nl in place (same adapter program,
# adapter and resolver lease; only the core behind the relay changes), leaks
# nothing meanwhile, and a switch to a dead server keeps the user on server-de.
#   switch_test.sh BUILD_DIR
set -u
here=$(cd "$(dirname "$0")" && pwd)
source "$here/checks.sh"
e2e_enter --world "$0" "$@"
field() {  # field JSON PATH...: a value of the state, "" when absent
  "$PY" -c '
import json, sys
v = json.loads(sys.argv[1])["state"]
for k in sys.argv[2:]:
    v = v.get(k, "") if isinstance(v, dict) else ""
print(json.dumps(v, ensure_ascii=False) if isinstance(v, (dict, list, bool)) else v)' "$@"
}
wait_for() {  # wait_for SECONDS PYTHON-CONDITION-ON-s
  local i st
  for i in $(seq 1 $(($1 * 20))); do
    st=$(owner_state)
    "$PY" -c 'import json, sys; s = json.loads(sys.argv[1])["state"]; sys.exit(0 if ('"$2"') else 1)' "$st" && return 0
    sleep 0.05
  done
  echo "timed out waiting for $2: $st"
  return 1
}
pids_of() { world_processes | awk -v n="$1" '$2 == n {print $1}' | sort -n | paste -sd' '; }
adapters() { ip -o -d link show 2>/dev/null | grep -w tun | awk '{print $1 $2}' | paste -sd' '; }
diagnostics() { ask_lines '{"id":7,"cmd":"diagnostics"}' | grep '"id":7'; }
request() {  # request ID FILE PROFILE LOC
  local profile
  profile=$(cat "$2")
  printf '{"id":%s,"cmd":"connect","config":%s,"profile":"%s","expect":["%s"],"switchable":true,"fastSwitch":true,"serverHosts":["%s","%s"]}' \
    "$1" "$profile" "$3" "$4" "$WORLD_DE_HOST" "$WORLD_NL_HOST"
}

world_up "$BUILD" || { echo "world did not come up"; exit 1; }
sandbox_start_service "$BIN" || { echo "service did not start"; cat /private/tmp/service.stderr; exit 1; }

# A relay stream closed under a write at a switch must not end the service.
sigign=$(awk '/^SigIgn:/ {print $2}' /proc/"$SERVICE_PID"/status)
check "the service ignores SIGPIPE" 1 "$(( (0x$sigign >> 12) & 1 ))"

# --- connected switchable to server-de ---------------------------------------------
ask_lines "$(request 1 "$WORLD_PROFILE_DE" "World de" DE)" >/dev/null
wait_for 60 's["status"] == "connected"' || { echo "no connection"; exit 1; }
check "an ordinary program goes through server-de" "ip=$WORLD_DE_IP loc=DE" "$(world_trace_as "$SANDBOX_OTHER_UID")"
sb_before=$(pids_of sing-box)
scutil_before=$(pids_of scutil)
core_before=$(pids_of v2ray)
adapters_before=$(adapters)
starts_before=$(grep -c '"event": *"start"' "$WORLD_SINGBOX_JOURNAL")
since_before=$(field "$(owner_state)" since)
world_leaks_reset

# Traffic that spans the switch: a UDP association through the relay (with the
# adapter program's own credentials) and an HTTPS keep-alive stream through the tunnel.
read -r relay_port relay_user relay_pass < <("$PY" - "$WORLD_SINGBOX_JOURNAL" <<'PYEOF'
import json, sys
out = ""
for line in open(sys.argv[1]):
    ev = json.loads(line)
    if ev.get("event") == "start":
        for o in ev["config"].get("outbounds", []):
            if o.get("type") == "socks":
                out = "%s %s %s" % (o.get("server_port"), o.get("username"), o.get("password"))
print(out)
PYEOF
)
spans=/private/tmp/spans
mkdir -p "$spans" && chmod 777 "$spans"
sandbox_as "$SANDBOX_OTHER_UID" "$PY" "$here/switch_streams.py" "$spans" "$relay_port" "$relay_user" "$relay_pass" \
  "$WORLD_TRACE_IP" "$WORLD_SINK_PORT" "$WORLD_TRACE_IP" "$WORLD_CA" 2>/private/tmp/spans.err &
spanner=$!
for _ in $(seq 1 100); do [ -f "$spans/ready" ] && break; sleep 0.05; done
check "the stream before the switch goes through server-de" "DE" "$(cat "$spans/ready" 2>/dev/null)"
check "the datagram before the switch leaves through server-de" "$WORLD_DE_IP" "$(world_udp_seen udp-before | cut -d: -f1)"

# --- the switch to server-nl ------------------------------------------------------------
sandbox_as "$SANDBOX_OWNER_UID" "$BIN" ctl watch >/private/tmp/states.out 2>&1 &
watcher=$!
sleep 0.3
answer=$(ask_lines "$(request 2 "$WORLD_PROFILE_NL" "World nl" NL)" | grep '"id":2')
contains "the switch is accepted" '"ok":true' "$answer"
wait_for 30 's["status"] == "connected" and not s.get("switching") and s.get("profile") == "World nl"' ||
  echo "switch did not finish"
sleep 0.3
kill "$watcher" 2>/dev/null; wait "$watcher" 2>/dev/null
st=$(owner_state)
check "stages of the switch" "connecting/switch-prepare/true connecting/switch-verify/true connected//false" \
  "$("$PY" - /private/tmp/states.out <<'PYEOF'
import json, sys
seen = []
for line in open(sys.argv[1]):
    if " state " not in line:
        continue
    try:
        s = json.loads(line.split(" state ", 1)[1])
    except ValueError:
        continue
    if not isinstance(s, dict) or "status" not in s:
        continue
    key = "%s/%s/%s" % (s["status"], s.get("stage", ""), str(bool(s.get("switching"))).lower())
    if not seen or seen[-1] != key:
        seen.append(key)
# From the first switching state on.
for i, k in enumerate(seen):
    if k.startswith("connecting/switch-prepare"):
        seen = seen[i:]
        break
print(" ".join(seen))
PYEOF
)"
# (The direct exit: the client's own over whichever family answered first.)
check "exit NL" '{"loc": "NL", "ip": "203.0.x.x", "directIp": "DIRECT"}' \
  "$(field "$st" exit | sed -E 's/"directIp": "(198\.51\.x\.x|IPv6)"/"directIp": "DIRECT"/')"
check "no error" "" "$(field "$st" error)"
check "no switch error" "" "$(field "$st" switchError)"
check "expected NL" '["NL"]' "$(field "$st" expect)"
[ "$(field "$st" since)" -gt "$since_before" ] && passed=$((passed + 1)) || { failed=$((failed + 1)); echo "FAIL since not renewed"; }
check "the adapter program kept its process" "$sb_before" "$(pids_of sing-box)"
check "the adapter program was not restarted" "$starts_before" "$(grep -c '"event": *"start"' "$WORLD_SINGBOX_JOURNAL")"
check "the same adapter" "$adapters_before" "$(adapters)"
check "the same resolver lease" "$scutil_before" "$(pids_of scutil)"
check "resolver still points at the adapter" "172.19.0.2" "$(world_resolver)"
touch "$spans/go"
wait "$spanner"
spans_result=$(cat "$spans/result" 2>/dev/null || cat /private/tmp/spans.err)
contains "the stream opened before the switch is closed at the commit" '"stream": "closed"' "$spans_result"
contains "the UDP association stays" '"association": true' "$spans_result"
check "its next datagram leaves through server-nl" "$WORLD_NL_IP" "$(world_udp_seen udp-after | cut -d: -f1 | sort -u)"
check "an ordinary program now goes through server-nl" "ip=$WORLD_NL_IP loc=NL" "$(world_trace_as "$SANDBOX_OTHER_UID")"
world_dns_log_clear
check "name lookups through server-nl" "$WORLD_NL_IP" \
  "$(world_dns_query 172.19.0.2 53 after-switch.world.test >/dev/null; world_dns_log | grep after-switch | grep -o "^$WORLD_NL_IP" | head -1)"
sleep 3.5  # the old core's grace
core_after=$(pids_of v2ray)
check "one core runs after the grace" 1 "$(wc -w <<<"$core_after")"
lacks "the old core is gone" " $core_before " " $core_after "
diag=$(diagnostics)
contains "diagnostics: core ready" "ядро готово" "$diag"
contains "diagnostics: switch confirmed" "переключение подтверждено" "$diag"
check "nothing leaked during the switch" "$ZERO" "$(world_leaks)"

# --- back to server-de -------------------------------------------------------------------
ask_lines "$(request 3 "$WORLD_PROFILE_DE" "World de" DE)" >/dev/null
wait_for 30 's["status"] == "connected" and not s.get("switching") and s.get("profile") == "World de"' ||
  echo "switch back did not finish"
check "back on server-de" "ip=$WORLD_DE_IP loc=DE" "$(world_trace_as "$SANDBOX_OTHER_UID")"
check "no switch error after a good switch" "" "$(field "$(owner_state)" switchError)"
check "the adapter program still the first one" "$sb_before" "$(pids_of sing-box)"

# --- a switch to a dead server keeps server-de's connection ------------------------------
world_server_stop nl
core_before=$(pids_of v2ray)
world_leaks_reset
answer=$(ask_lines "$(request 4 "$WORLD_PROFILE_NL" "World nl" NL)" | grep '"id":4')
contains "the switch to the dead server is accepted" '"ok":true' "$answer"
wait_for 30 's["status"] == "connected" and not s.get("switching") and "switchError" in s' ||
  echo "failed switch did not settle"
st=$(owner_state)
check "switch error" '{"code": "server_unreachable", "message": "Не удалось переключить сервер. Прежнее подключение сохранено"}' \
  "$(field "$st" switchError)"
check "no error after the failed switch" "" "$(field "$st" error)"
check "still the old profile" "World de" "$(field "$st" profile)"
check "still the old exit" "DE" "$(field "$st" exit loc)"
check "traffic still through server-de" "ip=$WORLD_DE_IP loc=DE" "$(world_trace_as "$SANDBOX_OTHER_UID")"
sleep 1.5  # the new core's grace
check "only the kept core runs" "$core_before" "$(pids_of v2ray)"
diag=$(diagnostics)
contains "diagnostics: reason" "причина: " "$diag"
contains "diagnostics: stage" "отказ на этапе switch-prepare" "$diag"
check "nothing leaked during the failed switch" "$ZERO" "$(world_leaks)"
world_server_start nl

# --- a new core that refuses to start ----------------------------------------------------
world_core_switches '{"exit_code":3}'
next_attempt=$(($(field "$st" attempt) + 1))
answer=$(ask_lines "$(request 5 "$WORLD_PROFILE_NL" "World nl" NL)" | grep '"id":5')
contains "the switch is accepted" '"ok":true' "$answer"
wait_for 30 "s['status'] == 'connected' and not s.get('switching') and s.get('attempt') == $next_attempt" ||
  echo "switch with a failing core did not settle"
st=$(owner_state)
check "a failing core: switch error" "server_unreachable" "$(field "$st" switchError code)"
check "a failing core: still server-de" "ip=$WORLD_DE_IP loc=DE" "$(world_trace_as "$SANDBOX_OTHER_UID")"
contains "a failing core: the reason" "новое ядро не запустилось: процесс завершился" "$(diagnostics)"
check "a failing core: only the kept core runs" "$core_before" "$(pids_of v2ray)"
world_core_switches '{}'

ask_lines '{"id":8,"cmd":"disconnect"}' >/dev/null
wait_for 30 's["status"] == "idle"'
check "nothing left" "" "$(world_leftovers)"

report
