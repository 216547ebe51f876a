#!/usr/bin/env bash
# End to end in the test world: the real service connected to server-de with
# the kill switch on. Its core is killed and replaced on the held adapter. The
# server goes down; a re-check proves the tunnel at once,
# three failed checks end the connection (the first one writing the health
# diagnostics), the adapter is held with its core stopped and `Blocked` set, and
# the leak meter stays at zero over IPv4 and IPv6 for the whole outage. The
# server comes back and the connection with it; disconnecting releases
# everything and the network works directly again.
#   killswitch_test.sh BUILD_DIR
set -u
source "$(dirname "$0")/checks.sh"
e2e_enter --world "$0" "$@"

e2e_world_service
OTHER=$WORLD_OTHER_UID

as_user() { local u=$1; shift; setpriv --reuid="$u" --regid="$u" --clear-groups -- "$@"; }
# Every kind of traffic an ordinary program sends (see killswitch_world_test.sh).
traffic() {
  local u=$1
  world_trace_as "$u" --max-time 2 >/dev/null
  world_trace6_as "$u" --max-time 2 --resolve "${WORLD_TRACE_HOSTS[0]}:443:[$WORLD_TRACE_IP6]" >/dev/null
  as_user "$u" timeout 3 /usr/bin/python3 "$WORLD_E2E/world_dns.py" query "$WORLD_DNS_IP" 53 www.cloudflare.com \
    >/dev/null 2>&1
  as_user "$u" timeout 3 /usr/bin/python3 "$WORLD_E2E/world_dns.py" query "$WORLD_DNS_IP" 53 example.com tcp \
    >/dev/null 2>&1
  world_udp_send "$u" "udp-$u"
  as_user "$u" /usr/bin/python3 -c \
    'import socket,sys; s=socket.socket(socket.AF_INET6, socket.SOCK_DGRAM); s.sendto(b"x", (sys.argv[1], int(sys.argv[2])))' \
    "$WORLD_TRACE_IP6" "$WORLD_SINK_PORT" 2>/dev/null
}

# --- connected with the kill switch on ------------------------------------------
req=$(printf '{"id":1,"cmd":"connect","config":%s,"profile":"de","kill":true}' "$(cat "$WORLD_DIR/profile-de.json")")
contains "connect is accepted" '"result":{"attempt":1}' "$(ask "$req")"
st=$(wait_state owner_state '"status":"connected"' 60) || failure "not connected: $st"
contains "connected through server-de" '"loc":"DE"' "$st"
since=$(sed -n 's/.*"since":\([0-9]*\).*/\1/p' <<<"$st")
adapter_pid=$(world_processes | awk '$2=="sing-box"{print $1}')
check "one adapter program runs" "1" "$(wc -w <<<"$adapter_pid")"
check "an ordinary program exits in DE" "ip=$WORLD_DE_IP loc=DE" "$(world_trace_as "$OTHER")"

# --- the core is killed: caught at once, a new core on the held adapter ---------
core_pid=$(world_processes | awk '$2=="v2ray"{print $1}')
kill -KILL "$core_pid"
st=$(wait_state owner_state '"retry":1' 10) || failure "no quick retry after the core was killed: $st"
contains "reconnecting, the network held" '"blocked":true' "$st"
st=$(wait_state owner_state '"status":"connected"' 30) || failure "not connected after the core was killed: $st"
contains "connected again with Since unchanged" "\"since\":$since" "$st"
check "on the same adapter program" "$adapter_pid" "$(world_processes | awk '$2=="sing-box"{print $1}')"
check "with a new core" "1" "$(world_processes | awk -v old="$core_pid" '$2=="v2ray" && $1!=old {n++} END{print n+0}')"
contains "the loss named the core" "соединение потеряно (ядро Xray завершилось)" "$(cat "$LOG")"

# --- the server goes down: a re-check finds it at once -------------------------
session_core=$(world_processes | awk '$2=="v2ray"{print $1}')
check "one core runs the session" "1" "$(wc -w <<<"$session_core")"
world_leaks_reset
world_server_stop de
ask '{"id":2,"cmd":"recheck"}' >/dev/null
st=$(wait_state owner_state '"stage":"verify"' 20) || failure "no verifying state: $st"
contains "the first failed check shows verify" '"status":"reconnecting"' "$st"
st=$(wait_state owner_state '"blocked":true' 40) || failure "never blocked: $st"
contains "three failed checks end the connection" "три проверки подряд не прошли через туннель" "$(cat "$LOG")"
check "the held adapter is the same program" "$adapter_pid" "$(world_processes | awk '$2=="sing-box"{print $1}')"
# The retries that follow start cores of their own, one at a time.
check "and its core is stopped" "" "$(world_processes | awk -v old="$session_core" '$2=="v2ray" && $1==old {print $1}')"
check "at most one core runs" "1" "$(world_processes | awk '$2=="v2ray" {n++} END{print (n+0 <= 1)}')"
for i in 1 2; do traffic "$OTHER"; traffic 0; done
check "blocked: nothing leaked during the outage, IPv4 or IPv6" "$ZERO" "$(world_leaks)"
contains "still blocked" '"blocked":true' "$(owner_state)"

log=$(cat "$LOG")
check "diagnostics once per episode: one helper line" "1" "$(grep -c 'health helper threads=' <<<"$log")"
contains "the adapter's counters from netstat" "health tun sample=0 in_packets=" "$log"
contains "and a second sample" "health tun sample=1 in_packets=" "$log"
contains "the core's path probe" "health path=xray valid=false" "$log"
contains "process lines from ps" "health process=sing-box cpu_pct=" "$log"
check "three health lines that failed" "3" "$(grep -c 'health trigger=.* valid=false' <<<"$log")"

# --- the server comes back: the connection returns, Since unchanged ------------
world_server_start de
ask '{"id":3,"cmd":"recheck"}' >/dev/null
st=$(wait_state owner_state '"status":"connected"' 90) || failure "not reconnected: $st"
contains "connected again, through server-de" '"loc":"DE"' "$st"
contains "with Since unchanged" "\"since\":$since" "$st"
check "on the same adapter program" "$adapter_pid" "$(world_processes | awk '$2=="sing-box"{print $1}')"
check "ordinary traffic flows through the tunnel again" "ip=$WORLD_DE_IP loc=DE" "$(world_trace_as "$OTHER")"
check "nothing leaked up to here" "0" "$(world_leaks | sed 's/.*total=//')"

# --- the physical network goes and returns: checked at once, not in 15 s -------
# No re-check is asked for here: the service notices the default routes going
# and coming back by itself.
rechecks() { grep -c 'health trigger=recheck' "$LOG"; }
before=$(rechecks)
world_leaks_reset
ip route del default via "$WORLD_CLIENT_GW" dev "$WORLD_IFACE"
ip -6 route del default via "$WORLD_CLIENT_GW6" dev "$WORLD_IFACE"
st=$(wait_state owner_state '"blocked":true' 30) || failure "the loss of the network was not noticed: $st"
check "the route change alone ran a check at once" "1" "$([ "$(rechecks)" -gt "$before" ] && echo 1)"
traffic "$OTHER"
check "no route and blocked: nothing leaked" "$ZERO" "$(world_leaks)"
# The held adapter's program dies while an attempt waits for the server: a
# blocking adapter takes over at once, not when the attempt gives up.
sb=$(world_processes | awk '$2=="sing-box"{print $1}')
errors_before=$(grep -c 'ошибка server_unreachable' "$LOG")
world_leaks_reset
( for _ in $(seq 1 60); do world_udp_send "$OTHER" held-gone; sleep 0.05; done ) &
GEN=$!
kill -KILL "$sb"
nb=""
for _ in $(seq 1 100); do
  nb=$(world_processes | awk -v o="$sb" '$2=="sing-box" && $1!=o {print $1}')
  [ -n "$nb" ] && break
  sleep 0.1
done
check "a blocker replaced the held adapter" "1" "$([ -n "$nb" ] && echo 1)"
check "before the running attempt gave up" "$errors_before" "$(grep -c 'ошибка server_unreachable' "$LOG")"
wait "$GEN"
contains "the service says so" "сеть заблокирована до восстановления туннеля" "$(cat "$LOG")"
echo "measure: datagrams leaked while the held adapter was replaced by the blocker: $(world_leaks)"
contains "and stays blocked" '"blocked":true' "$(owner_state)"
back=$SECONDS
ip route add default via "$WORLD_CLIENT_GW" dev "$WORLD_IFACE"
ip -6 route add default via "$WORLD_CLIENT_GW6" dev "$WORLD_IFACE"
st=$(wait_state owner_state '"status":"connected"' 60) || failure "not reconnected after the network returned: $st"
echo "measure: connected again $((SECONDS - back)) s (whole seconds) after the default routes returned"
contains "reconnected, Since unchanged" "\"since\":$since" "$st"

# --- disconnect: nothing is left, the network works directly --------------------
ask '{"id":4,"cmd":"disconnect"}' >/dev/null
wait_state owner_state '"status":"idle"' 30 >/dev/null || failure "not idle"
check "no adapter, core or scutil session is left" "" "$(world_processes)"
check "the resolver is restored" "$WORLD_DNS_IP" "$(world_resolver)"
check "the network works directly" "ip=$WORLD_CLIENT_IP loc=RU" "$(world_trace_as "$OTHER")"

[ "$failed" = 0 ] || { echo "--- service log"; tail -60 "$LOG"; }
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
