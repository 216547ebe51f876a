#!/usr/bin/env bash
# End to end in the test world: the real service connected to server-de with
# the kill switch on and one program to block. The same client programs (curl,
# python) sit at a listed path inside /Applications/Blocked.app and at an
# unlisted one; both run as the same user, so only the executable's path tells
# them apart. The server goes down: the held adapter switches to mode "lost",
# the listed program reaches nothing (the leak meter sees none of its traffic)
# while the other one leaves directly; the server comes back and both go through
# the tunnel again. Then the same with an adapter whose mode "lost" cannot be
# had: the service releases it and an app blocker takes over, with the same
# reachability. Disconnecting leaves nothing.
#   killswitch_programs_test.sh BUILD_DIR
set -u
source "$(dirname "$0")/checks.sh"
e2e_enter --world "$0" "$@"

e2e_world_service
OTHER=$WORLD_OTHER_UID
NO_TRAFFIC="ipv4_tcp=0 ipv4_udp=0 ipv4_other=0 ipv6_tcp=0 ipv6_udp=0 ipv6_other=0"

as_user() { local u=$1; shift; setpriv --reuid="$u" --regid="$u" --clear-groups -- "$@"; }
adapter_pid() { world_processes | awk '$2=="sing-box"{print $1}'; }

world_program_copies
BLOCKED_DIR=$WORLD_BLOCKED_DIR OTHER_DIR=$WORLD_OTHER_DIR
reach() { world_reach "$OTHER" "$1"; }
# fetch_by_name DIR: the trace by name, with its lookup: curl's exit status.
fetch_by_name() {
  as_user "$OTHER" "$1/curl" -sS --max-time 4 -o /dev/null "$WORLD_TRACE_URL" 2>/dev/null
  echo $?
}
# The tunnel carries TCP and DNS; other UDP goes into the adapter and nowhere.
TUNNEL="$WORLD_DE_IP/DE udp="
DIRECT="$WORLD_CLIENT_IP/RU udp=$WORLD_CLIENT_IP"
NOTHING="/ udp="

# connect_de ID: a kill-switch connection to server-de that blocks Blocked.app
# on a loss; waits until connected.
connect_de() {
  local req st
  req=$(printf '{"id":%d,"cmd":"connect","config":%s,"profile":"de","kill":true,"killApps":["/Applications/Blocked.app"]}' \
    "$1" "$(cat "$WORLD_DIR/profile-de.json")")
  contains "connect $1 is accepted" '"ok":true' "$(ask "$req")"
  st=$(wait_state owner_state '"status":"connected"' 60) || failure "connect $1: not connected: $st"
  contains "connect $1: through server-de" '"loc":"DE"' "$st"
}
# lose ID: the server goes down; a re-check finds it; waits until the network is held.
lose() {
  local st
  world_server_stop de
  ask "{\"id\":$1,\"cmd\":\"recheck\"}" >/dev/null
  st=$(wait_state owner_state '"blocked":true' 60) || failure "never blocked: $st"
}
# recover ID: the server comes back; waits until connected again.
recover() {
  local st
  world_server_start de
  ask "{\"id\":$1,\"cmd\":\"recheck\"}" >/dev/null
  st=$(wait_state owner_state '"status":"connected"' 90) || failure "not reconnected: $st"
  contains "reconnected through server-de" '"loc":"DE"' "$st"
}
# blocked_phase NAME: during the outage the listed program reaches nothing and
# leaks nothing; the other leaves directly, and the meter sees it.
blocked_phase() {
  world_leaks_reset
  world_dns_log_clear
  for i in 1 2; do check "$1: the listed program reaches nothing ($i)" "$NOTHING" "$(reach "$BLOCKED_DIR")"; done
  # The program makes no lookups here; the service's own recovery may (the
  # meter cannot tell whose they are), so lookups are shown, not counted.
  check "$1: none of its traffic left the client" "$NO_TRAFFIC" "$(world_leaks | sed 's/ipv[46]_dns=[0-9]* //g; s/ total=.*//')"
  echo "measure: $1: lookups seen at the DNS server meanwhile: $(world_dns_log | tr '\n' ';')"
  # Its lookups are answered (the adapter's DNS rules come before the program
  # rules, and the adapter asks its bootstrap server itself); the connection
  # after them is refused at once (curl: 7).
  check "$1: by name the listed program is refused too" "7" "$(fetch_by_name "$BLOCKED_DIR")"
  world_leaks_reset
  for i in 1 2; do check "$1: the other program leaves directly ($i)" "$DIRECT" "$(reach "$OTHER_DIR")"; done
  local leaks
  leaks=$(world_leaks)
  for k in ipv4_tcp ipv4_udp; do positive "$1: the meter sees the other program's $k going direct" "$k" "$leaks"; done
  contains "$1: still blocked" '"blocked":true' "$(owner_state)"
}

# --- mode "lost" on the held adapter ------------------------------------------
connect_de 1
adapter=$(adapter_pid)
check "one adapter program runs" "1" "$(wc -w <<<"$adapter")"
check "connected: the listed program goes through the tunnel" "$TUNNEL" "$(reach "$BLOCKED_DIR")"
check "connected: so does the other" "$TUNNEL" "$(reach "$OTHER_DIR")"

lose 2
contains "the adapter is held with the programs blocked" \
  "адаптер удержан: выбранные программы заблокированы, остальные идут напрямую" "$(cat "$LOG")"
check "held: the same adapter program" "$adapter" "$(adapter_pid)"
check "held: its core is stopped" "" "$(world_processes | awk '$2=="v2ray"{print $1}')"
blocked_phase "lost mode"
# Quick retries come and go meanwhile; the adapter stays in its lost mode.
sleep 8
check "lost mode, later: the listed program still reaches nothing" "$NOTHING" "$(reach "$BLOCKED_DIR")"
check "lost mode, later: the other still leaves directly" "$DIRECT" "$(reach "$OTHER_DIR")"

recover 3
contains "the adapter went back to the tunnel" "адаптер: трафик возвращён в туннель" "$(cat "$LOG")"
check "recovered on the same adapter program" "$adapter" "$(adapter_pid)"
world_leaks_reset
check "recovered: the listed program goes through the tunnel again" "$TUNNEL" "$(reach "$BLOCKED_DIR")"
check "recovered: so does the other" "$TUNNEL" "$(reach "$OTHER_DIR")"
check "recovered: nothing leaves directly" "$ZERO" "$(world_leaks)"

ask '{"id":4,"cmd":"disconnect"}' >/dev/null
wait_state owner_state '"status":"idle"' 30 >/dev/null || failure "not idle after the first disconnect"
check "first disconnect leaves nothing" "" "$(world_leftovers)"
check "the listed program works directly without a connection" "$DIRECT" "$(reach "$BLOCKED_DIR")"

# --- the adapter cannot enter mode "lost": an app blocker takes over ------------
world_singbox_switches "{\"core_uid\":$WORLD_OWNER_UID,\"lost_fails\":true}"
connect_de 5
adapter=$(adapter_pid)
lose 6
log=$(cat "$LOG")
contains "the mode change failed" "адаптер: режим защиты программ включить не удалось" "$log"
contains "a blocker for the programs took over" \
  "до восстановления туннеля заблокированы выбранные программы (1), остальные идут напрямую" "$log"
blocker=$(adapter_pid)
check "one adapter program runs" "1" "$(wc -w <<<"$blocker")"
check "and it is not the released adapter" "1" "$([ -n "$blocker" ] && [ "$blocker" != "$adapter" ] && echo 1)"
check "the blocker's core is not running" "" "$(world_processes | awk '$2=="v2ray"{print $1}')"
blocked_phase "app blocker"

recover 7
contains "the blocker is released" "блокировка сети снята" "$(cat "$LOG")"
world_leaks_reset
check "after the blocker: the listed program goes through the tunnel" "$TUNNEL" "$(reach "$BLOCKED_DIR")"
check "after the blocker: so does the other" "$TUNNEL" "$(reach "$OTHER_DIR")"
check "after the blocker: nothing leaves directly" "$ZERO" "$(world_leaks)"

ask '{"id":8,"cmd":"disconnect"}' >/dev/null
wait_state owner_state '"status":"idle"' 30 >/dev/null || failure "not idle after the second disconnect"
check "second disconnect leaves nothing" "" "$(world_leftovers)"
check "the listed program works directly again" "$DIRECT" "$(reach "$BLOCKED_DIR")"

[ "$failed" = 0 ] || { echo "--- service log"; tail -80 "$LOG"; }
report
