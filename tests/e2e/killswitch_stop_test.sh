#!/usr/bin/env bash
# End to end in the test world: SIGTERM to the real service while the kill switch
# holds the network, in each phase of a recovery (quick retries, a recovery
# wait, the final blocked state), releases everything: no process, adapter, rule
# or resolver change is left, and the network works directly afterwards.
#   killswitch_stop_test.sh BUILD_DIR
set -u
source "$(dirname "$0")/checks.sh"
e2e_enter --world "$0" "$@"

world_up "$BUILD" || { echo "FAIL world_up"; exit 1; }
# The blocking adapter starts while no core runs: tell the fake the core's user.
world_singbox_switches "{\"core_uid\":$WORLD_OWNER_UID}"
core_pid() { world_processes | awk '$2=="v2ray"{print $1; exit}'; }

# connected_then_lost PHASE [SWITCHES]: a kill-switch connection to server-de;
# then the core wrapper gets SWITCHES (if any) and the core is killed, so that
# recovery begins.
connected_then_lost() {
  sandbox_start_service "$BIN" || { echo "FAIL $1: the service did not start"; exit 1; }
  local profile
  profile=$(cat "$WORLD_PROFILE_DE")
  ask "{\"id\":1,\"cmd\":\"connect\",\"config\":$profile,\"profile\":\"de\",\"expect\":[\"DE\"],\"kill\":true}" >/dev/null
  contains "$1: connected" '"status":"connected"' "$(wait_state owner_state '"status":"connected"' 60)"
  [ -n "${2:-}" ] && world_core_switches "$2"
  [ "$1" = "quick retry" ] && world_server_stop de
  kill -KILL "$(core_pid)"
}

# stopped_clean PHASE: SIGTERM, then nothing is left and traffic goes directly.
stopped_clean() {
  kill -TERM "$SERVICE_PID"
  wait "$SERVICE_PID"
  check "$1: service stopped" 0 $?
  check "$1: nothing left" "" "$(world_leftovers)"
  check "$1: resolver restored" "$WORLD_DNS_IP" "$(world_resolver)"
  world_server_start de
  world_core_switches '{}'
  check "$1: direct afterwards" "ip=$WORLD_CLIENT_IP loc=RU" "$(world_trace_as "$WORLD_OTHER_UID")"
}

# Quick retries: the server goes down with the core, so the first retry probes
# it for 30 s.
connected_then_lost "quick retry"
contains "quick retry: the first retry probes the server" '"stage":"server"' "$(wait_state owner_state '"stage":"server"' 30)"
contains "quick retry: retrying with the network held" '"retry":1' "$(wait_state owner_state '"retry":1' 1)"
check "quick retry: blocked" 0 "$(wait_state owner_state '"blocked":true' 5 >/dev/null; echo $?)"
stopped_clean "quick retry"

# A recovery wait: cores that never open their port fail three quick retries
# (12 s each), then the service waits 15 s.
connected_then_lost "recovery wait" '{"hang":true}'
contains "recovery wait: waiting with the failure shown" '"error":{"code":"core_start_timeout"' \
  "$(wait_state owner_state '"error":{"code":"core_start_timeout"' 90)"
check "recovery wait: blocked" 0 "$(wait_state owner_state '"blocked":true' 5 >/dev/null; echo $?)"
stopped_clean "recovery wait"

# The final state: a core that fails at start is not retried, and the kill switch
# keeps the network blocked.
connected_then_lost "final state" '{"exit_code":1}'
contains "final state: error" '"status":"error"' "$(wait_state owner_state '"status":"error"' 30)"
check "final state: blocked" 0 "$(wait_state owner_state '"blocked":true' 5 >/dev/null; echo $?)"
check "final state: nothing leaves" "" "$(world_trace_as "$WORLD_OTHER_UID" --max-time 3)"
stopped_clean "final state"

report
