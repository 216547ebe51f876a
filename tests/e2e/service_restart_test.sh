#!/usr/bin/env bash
# End to end in the test world, through the real service at its own waits: a
# service killed with SIGKILL while connected leaves its Xray core and adapter
# program running in their own sessions, and with them the adapter and its
# rules, so traffic still leaves through server-de. The restarted service stops
# them before it serves: nothing of the old session is left, the same adapter
# name is free again, a new connection works and disconnecting leaves nothing.
#   service_restart_test.sh BUILD_DIR
set -u
source "$(dirname "$0")/checks.sh"
e2e_enter --world "$0" "$@"
ctl() { sandbox_as "$SANDBOX_OWNER_UID" "$BIN" ctl "$@"; }
status_of() { owner_state | "$PY" -c 'import json,sys; print(json.load(sys.stdin)["state"]["status"])'; }
# pids_of NAME: the running (not zombie) processes with that command name.
pids_of() {
  local p
  for p in /proc/[0-9]*; do
    [ "$(cat "$p/comm" 2>/dev/null)" = "$1" ] || continue
    [ "$(awk '{print $3}' "$p/stat" 2>/dev/null)" = Z ] && continue
    echo "${p#/proc/}"
  done | sort -n | paste -sd' '
}
running() {  # running PID...: those of them still running
  local p
  for p in "$@"; do
    [ -e "/proc/$p" ] && [ "$(awk '{print $3}' "/proc/$p/stat" 2>/dev/null)" != Z ] && echo "$p"
  done | paste -sd' '
}
# The world's leftovers, less the bystander (a program named like the adapter program).
leftovers() { world_leftovers | grep -v "^process $bystander "; }
adapters() { ip -o link show 2>/dev/null | awk -F': ' '$2 ~ /^utun/ {print $2}' | paste -sd' '; }

world_up "$BUILD" || { echo "world did not come up"; exit 1; }
sandbox_start_service "$BIN" || { echo "service did not start"; cat /private/tmp/service.stderr; exit 1; }

# --- connected, then the service is killed ------------------------------------------
ctl connect "$WORLD_PROFILE_DE" >/dev/null
check "connected" connected "$(status_of)"
check "on adapter utun200" utun200 "$(adapters)"
core=$(pids_of xray) adapter_prog=$(pids_of sing-box) v2ray=$(pids_of v2ray)
check "one core process (the core directory's program)" "$WORLD_CORE_DIR/xray" "$(readlink "/proc/$core/exe")"
check "one adapter program" "$WORLD_CORE_DIR/sing-box" "$(readlink "/proc/$adapter_prog/exe")"
# Something not of the core directory that runs a program of the same name.
cp /bin/sleep "$WORLD_DIR/sing-box"
"$WORLD_DIR/sing-box" 600 &
bystander=$!
SANDBOX_PIDS+=("$bystander")
check "the bystander is listed among the world's processes" "process $bystander sing-box" \
  "$(world_leftovers | grep "^process $bystander ")"

kill -KILL "$SERVICE_PID"
wait "$SERVICE_PID" 2>/dev/null
# What a killed service leaves (the fault this start-up clean-up is for).
check "after SIGKILL the core still runs" "$core $v2ray" "$(running "$core" "$v2ray")"
check "after SIGKILL the adapter program still runs" "$adapter_prog" "$(running "$adapter_prog")"
check "after SIGKILL the adapter is still there" utun200 "$(adapters)"
contains "after SIGKILL its rules are still there" "rule 9000:" "$(world_leftovers)"
check "after SIGKILL traffic still leaves through server-de" "ip=$WORLD_DE_IP loc=DE" \
  "$(world_trace_as "$SANDBOX_OTHER_UID")"

# --- the restarted service --------------------------------------------------------
started=$SECONDS
sandbox_start_service "$BIN" || { echo "service did not restart"; cat /private/tmp/service.stderr; exit 1; }
echo "restart to serving: $((SECONDS - started)) s"
grep "прежней службы" "$LOG"
check "restart: the old core is gone" "" "$(running "$core" "$v2ray")"
check "restart: the old adapter program is gone" "" "$(running "$adapter_prog")"
check "restart: nothing of the old session is left" "" "$(leftovers)"
check "restart: the other program of the same name still runs" "$bystander" "$(running "$bystander")"
check "restart: traffic goes directly" "ip=$WORLD_CLIENT_IP loc=RU" "$(world_trace_as "$SANDBOX_OTHER_UID")"
log=$(cat "$LOG")
contains "restart: the core's stop is logged" "остановлен процесс прежней службы: xray pid $core (SIGTERM)" "$log"
contains "restart: the adapter program's stop is logged" \
  "остановлен процесс прежней службы: sing-box pid $adapter_prog (SIGTERM)" "$log"
check "restart: one line per stopped process" 2 "$(grep -c 'прежней службы' "$LOG")"
contains "restart: the same adapter name" "интерфейс utun200" "$(grep 'служба macOS' "$LOG" | tail -1)"

ctl connect "$WORLD_PROFILE_DE" >/dev/null
check "reconnected" connected "$(status_of)"
check "reconnected on adapter utun200" utun200 "$(adapters)"
check "reconnected: through server-de" "ip=$WORLD_DE_IP loc=DE" "$(world_trace_as "$SANDBOX_OTHER_UID")"
ctl disconnect >/dev/null
check "disconnect: nothing left" "" "$(leftovers)"
check "disconnect: resolver restored" "$WORLD_DNS_IP" "$(world_resolver)"
check "disconnect: direct again" "ip=$WORLD_CLIENT_IP loc=RU" "$(world_trace_as "$SANDBOX_OTHER_UID")"
kill -TERM "$SERVICE_PID"
wait "$SERVICE_PID"
check "service stopped cleanly" 0 "$?"
check "the other program was never touched" "$bystander" "$(running "$bystander")"

report
