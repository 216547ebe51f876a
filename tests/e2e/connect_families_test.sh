#!/usr/bin/env bash
# End to end in the dual-stack world, through the real service: "connected" is
# published exactly when the system's own traffic goes through the tunnel,
# whatever families the client has and the adapter program carries; otherwise
# the attempt fails with "verify_failed" and leaves nothing behind (a first
# attempt's failure is final, with the kill switch too). While connected, an ordinary
# program's IPv6 goes through the tunnel like its IPv4.
#   connect_families_test.sh BUILD_DIR
set -u
source "$(dirname "$0")/checks.sh"
e2e_enter --world "$0" "$@"

e2e_world_service
OTHER=$WORLD_OTHER_UID
PROFILE=$(cat "$WORLD_PROFILE_DE")

as_user() { local u=$1; shift; setpriv --reuid="$u" --regid="$u" --clear-groups -- "$@"; }
# The adapter program's switches beside the core's user (a blocker starts while
# no core runs).
switches() { world_singbox_switches "{\"core_uid\":$WORLD_OWNER_UID${1:+,$1}}"; }
# connect_row EXPECT KILL: a connect request for server-de; EXPECT is a JSON
# list of countries, or empty for a request that names none.
connect_row() {
  local expect=""
  [ -n "$1" ] && expect=",\"expect\":$1"
  ask "{\"id\":1,\"cmd\":\"connect\",\"config\":$PROFILE,\"profile\":\"World de\",\"kill\":$2$expect}" >/dev/null
}
# settle: waits for the attempt to end, connected or failed; prints the state.
settle() {
  local st end=$((SECONDS + 90))
  while :; do
    st=$(owner_state)
    case $st in *'"status":"connected"'* | *'"status":"error"'* | *'"status":"offline"'*) break ;; esac
    [ $SECONDS -ge $end ] && break
    sleep 0.3
  done
  echo "$st"
}
disconnect() {
  ask '{"id":4,"cmd":"disconnect"}' >/dev/null
  wait_state owner_state '"status":"idle"' 30 >/dev/null || failure "not idle after disconnect"
  check "nothing left after disconnect" "" "$(world_leftovers)"
}
# Every kind of traffic an ordinary program sends, over both families, by name
# and by address.
traffic() {
  local u=$1
  world_trace_as "$u" --max-time 2 >/dev/null
  world_trace6_as "$u" --max-time 2 >/dev/null
  world_trace_url_as "$u" "$WORLD_TRACE_URL6" --max-time 2 >/dev/null
  as_user "$u" timeout 3 /usr/bin/python3 "$WORLD_E2E/world_dns.py" query "$WORLD_DNS_IP" 53 www.cloudflare.com aaaa \
    >/dev/null 2>&1
  world_udp_send "$u" "udp-$u"
  as_user "$u" /usr/bin/python3 -c \
    'import socket,sys; s=socket.socket(socket.AF_INET6, socket.SOCK_DGRAM); s.sendto(b"x", (sys.argv[1], int(sys.argv[2])))' \
    "$WORLD_TRACE_IP6" "$WORLD_SINK_PORT" 2>/dev/null
}
VERIFY_MSGS="контрольный запрос ушёл мимо туннеля|контрольный запрос не прошёл через туннель"
# Proven connections so far: the service logs each verification that passed.
proven() { grep -c 'подтверждено — системный запрос' "$LOG"; }
# failed_row NAME STATE PROVEN-BEFORE: the attempt failed its verification with
# the design's message, and no verification passed on the way.
failed_row() {
  check "$1: never connected" "$3" "$(proven)"
  contains "$1: verify_failed" '"code":"verify_failed"' "$2"
  check "$1: with its message" "1" "$(grep -cE "\"message\":\"($VERIFY_MSGS)\"" <<<"$2")"
}

# Each row: client's families; what the adapter program carries; the request's
# expected countries; the kill switch; the outcome the user must be told.
#
# --- dual-stack client, adapter carries both, no expected country: connected ---
switches ""
before=$(proven)
connect_row "" false
st=$(settle)
contains "dual/both/none: connected" '"status":"connected"' "$st"
contains "dual/both/none: the exit is server-de" '"loc":"DE"' "$st"
check "an ordinary program's IPv4 through server-de" "ip=$WORLD_DE_IP loc=DE" "$(world_trace_as "$OTHER")"
world_dns_log_clear
# By name over IPv6: the AAAA lookup goes through the tunnel (the server asks
# it), the connection too; the core sniffs the name from the TLS greeting and
# the server resolves it itself (ss-server: IPv4 first).
check "an ordinary program's IPv6 by name through server-de" "ip=$WORLD_DE_IP loc=DE" "$(world_trace6_as "$OTHER")"
contains "its AAAA lookup came from the server" "$WORLD_DE_IP AAAA www.cloudflare.com" "$(world_dns_log)"
lacks "and not from the client" "$WORLD_CLIENT_IP AAAA www.cloudflare.com" "$(world_dns_log)"
lacks "nor from the client's IPv6" "$WORLD_CLIENT_IP6 " "$(world_dns_log)"
check "by IPv6 address: the trace endpoint sees server-de's IPv6 address" "ip=$WORLD_DE_IP6 loc=DE" \
  "$(world_trace_url_as "$OTHER" "$WORLD_TRACE_URL6")"
world_leaks_reset
traffic "$OTHER"
leaks=$(world_leaks)
check "connected: no IPv4 or IPv6 TCP or UDP leaves the client but to the server" \
  "ipv4_tcp=0 ipv4_udp=0 ipv6_tcp=0 ipv6_udp=0" \
  "$(tr ' ' '\n' <<<"$leaks" | grep -E '^ipv[46]_(tcp|udp)=' | paste -sd' ')"
disconnect

# --- dual-stack client, adapter carries IPv4 only (its IPv6 leaves directly) ----
# The system's check by name goes out over IPv6, directly: not tunnelled.
switches '"ipv4_only":true'
for expect in '["DE"]' ""; do
  name="dual/ipv4-only/${expect:-none}"
  before=$(proven)
  connect_row "$expect" false
  st=$(settle)
  failed_row "$name" "$st" "$before"
  check "$name: ordinary IPv6 did leave directly (the row's premise)" "ip=$WORLD_CLIENT_IP6 loc=RU" \
    "$(world_trace6_as "$OTHER" --max-time 3)"
  disconnect
done

# --- dual-stack client, adapter carries nothing ---------------------------------
# The failing case: no expected country, the direct exit learnt over one family
# and the system's check coming back over the other must not prove anything.
switches '"leak":"tunnel"'
for expect in "" '["DE"]'; do
  name="dual/nothing/${expect:-none}"
  before=$(proven)
  connect_row "$expect" false
  st=$(settle)
  failed_row "$name" "$st" "$before"
  disconnect
done
# The same with the kill switch. A first attempt's failure is final and holds
# nothing, kill switch or not: the user is told "verify_failed" and is never
# shown "connected", the leaking adapter is gone, and no block is claimed.
before=$(proven)
connect_row "" true
st=$(settle)
failed_row "dual/nothing/none/kill" "$st" "$before"
lacks "dual/nothing/none/kill: no block is claimed" '"blocked":true' "$(owner_state)"
check "dual/nothing/none/kill: the failed attempt left no adapter or rule" "" "$(world_leftovers)"
disconnect
check "direct again over IPv4" "ip=$WORLD_CLIENT_IP loc=RU" "$(world_trace_as "$OTHER")"
check "and over IPv6" "ip=$WORLD_CLIENT_IP6 loc=RU" "$(world_trace6_as "$OTHER")"

# --- IPv4-only client (no IPv6 default route), adapter carries both -------------
# Everything the system sends, IPv6 included, goes through the tunnel.
switches ""
ip -6 route del default via "$WORLD_CLIENT_GW6" dev "$WORLD_IFACE"
check "IPv4-only client: no direct IPv6" "" "$(world_trace_url_as "$OTHER" "$WORLD_TRACE_URL6" --max-time 2)"
for expect in "" '["DE"]'; do
  name="v4/both/${expect:-none}"
  before=$(proven)
  connect_row "$expect" false
  st=$(settle)
  contains "$name: connected" '"status":"connected"' "$st"
  contains "$name: through server-de" '"loc":"DE"' "$st"
  check "$name: an ordinary program through server-de" "ip=$WORLD_DE_IP loc=DE" "$(world_trace_as "$OTHER")"
  disconnect
done
ip -6 route replace default via "$WORLD_CLIENT_GW6" dev "$WORLD_IFACE"

[ "$failed" = 0 ] || { echo "--- service log"; tail -80 "$LOG"; }
report
