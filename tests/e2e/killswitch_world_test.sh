#!/usr/bin/env bash
# The kill switch's part of the world, without the service: the leak meter at
# the router sees every kind of direct traffic and not the servers' own; the
# fake sing-box holds the network as a held adapter whose core has stopped and
# as the blocking adapter, with nothing leaked over IPv4 or IPv6; the netstat
# stand-in at /usr/sbin/netstat prints the adapter's real counters.
#   killswitch_world_test.sh BUILD_DIR
set -u
source "$(dirname "$0")/checks.sh"
e2e_enter --world "$0" "$@"
world_up "$BUILD" || { echo "FAIL world_up"; exit 1; }
DEVTOOL=$BUILD/src/devtool/vesk-devtool
OWNER=$WORLD_OWNER_UID OTHER=$WORLD_OTHER_UID
TUN=utun201

as_user() { local u=$1; shift; setpriv --reuid="$u" --regid="$u" --clear-groups -- "$@"; }
# Every kind of traffic an ordinary program sends: HTTPS by name (with its
# lookup) over IPv4 and to the trace endpoint's IPv6 address, DNS over UDP and
# TCP to the world's server, UDP datagrams over both families.
traffic() {  # traffic UID
  local u=$1
  world_trace_as "$u" --max-time 2 >/dev/null
  world_trace6_as "$u" --max-time 2 --resolve "${WORLD_TRACE_HOSTS[0]}:443:[$WORLD_TRACE_IP6]" >/dev/null
  as_user "$u" /usr/bin/python3 "$WORLD_E2E/world_dns.py" query "$WORLD_DNS_IP" 53 www.cloudflare.com >/dev/null 2>&1
  as_user "$u" timeout 3 /usr/bin/python3 "$WORLD_E2E/world_dns.py" query "$WORLD_DNS_IP" 53 example.com tcp \
    >/dev/null 2>&1
  world_udp_send "$u" "udp-$u"
  as_user "$u" /usr/bin/python3 -c \
    'import socket,sys; s=socket.socket(socket.AF_INET6, socket.SOCK_DGRAM); s.sendto(b"x", (sys.argv[1], int(sys.argv[2])))' \
    "$WORLD_TRACE_IP6" "$WORLD_SINK_PORT" 2>/dev/null
  sleep 0.2
}
# What the core does, which is never a leak: its server's name, and the server.
core_traffic() {  # core_traffic UID
  as_user "$1" /usr/bin/python3 "$WORLD_E2E/world_dns.py" query "$WORLD_DNS_IP" 53 "$WORLD_DE_HOST" >/dev/null 2>&1
  as_user "$1" timeout 3 bash -c "exec 3<>/dev/tcp/$WORLD_DE_IP/$WORLD_SS_PORT" 2>/dev/null
}

# --- the meter: every direct kind counts, the core's own traffic does not -----
world_leaks_reset
traffic "$OTHER"
leaks=$(world_leaks)
for k in ipv4_dns ipv4_tcp ipv4_udp ipv6_tcp ipv6_udp; do positive "direct traffic counts as $k" "$k" "$leaks"; done
world_leaks_reset
core_traffic "$OWNER"
check "the server's name and the server are no leak" "$ZERO" "$(world_leaks)"

# --- a held adapter: the connection's adapter with its core stopped ------------
DEAD=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
tun_options() {  # tun_options [KILL-APPS-JSON [CONTROL-PORT]]
  printf '{"TunName":"%s","SocksPort":%d,"User":"vesk","Pass":"p","DNSPort":%d,"BootstrapHosts":["%s","%s"],"BootstrapServer":"%s","XrayNames":["xray"],"XrayPaths":["%s"],"IPv6":true,"KillApps":%s,"ControlPort":%d,"ControlSecret":"%s"}' \
    "$TUN" "$DEAD" "$DEAD" "$WORLD_DE_HOST" "$WORLD_NL_HOST" "$WORLD_PUBLIC_RESOLVER" "$WORLD_CORE_DIR/xray" "${1:-[]}" \
    "${2:-0}" "$SECRET"
}
SECRET=0123456789abcdef0123456789abcdef
tun_options | "$DEVTOOL" singbox-config >"$WORLD_DIR/held.json" || { echo "FAIL singbox-config"; exit 1; }
tun_options | "$DEVTOOL" blocker-config >"$WORLD_DIR/blocker.json" || { echo "FAIL blocker-config"; exit 1; }
world_singbox_switches "{\"core_uid\":$OWNER}"

world_start_singbox "$WORLD_DIR/held.json" || exit 1
world_leaks_reset
traffic "$OTHER"
traffic 0
check "held adapter: nothing leaks, IPv4 or IPv6" "$ZERO" "$(world_leaks)"

# The stand-in netstat reads the adapter's own counters. (The sandbox's /sys
# belongs to the machine's namespace: ip reads the adapter's; a reading counts
# when the counters stood still around it.)
ip_stats() {  # ip_stats DEV: its counters in netstat's order
  ip -s -s link show dev "$1" | awk '/RX:/{getline; rx=$0} /TX:/{getline; tx=$0}
    END{split(rx,r," "); split(tx,t," "); print r[2], r[3], r[1], t[2], t[3], t[1], t[6], t[4]}'
}
# netstat_row DEV: two lines, the interface's counters as ip reads them and the
# eight counters of netstat's link row, from a reading they stood still around.
netstat_row() {
  local before after out
  for _ in 1 2 3 4 5; do
    before=$(ip_stats "$1")
    out=$(/usr/sbin/netstat -I "$1" -b -n -d)
    after=$(ip_stats "$1")
    [ "$before" = "$after" ] && break
    sleep 0.2
  done
  echo "$after"
  awk -v t="$1" '$1==t && $3 ~ /^<Link#/ {print $(NF-7), $(NF-6), $(NF-5), $(NF-4), $(NF-3), $(NF-2), $(NF-1), $NF}' <<<"$out"
}
pair=$(netstat_row "$WORLD_IFACE")
check "netstat: the physical interface's real counters" "$(sed -n 1p <<<"$pair")" "$(sed -n 2p <<<"$pair")"
check "netstat: which are not all zero" "1" "$(sed -n 2p <<<"$pair" | awk '{print ($1 > 0 && $4 > 0)}')"
pair=$(netstat_row "$TUN")
check "netstat: the adapter's link row has its real counters" "$(sed -n 1p <<<"$pair")" "$(sed -n 2p <<<"$pair")"
out=$(/usr/sbin/netstat -I "$TUN" -b -n -d)
check "netstat: address rows carry no per-address counters" "1" \
  "$(awk -v t="$TUN" '$1==t && $3 !~ /^<Link#/ && $NF=="-" {n++} END{print (n > 0)}' <<<"$out")"

# --- the held adapter goes; the blocking adapter takes over --------------------
# Measured, not required: between the held adapter's end and the blocker's
# start nothing holds the network (the service cannot start a blocker under
# the same adapter name while the held one exists).
world_leaks_reset
( for _ in $(seq 1 100); do world_udp_send "$OTHER" gap; sleep 0.02; done ) &
GEN=$!
world_stop_singbox KILL
world_start_singbox "$WORLD_DIR/blocker.json" || exit 1
wait "$GEN"
echo "measure: datagrams leaked while the held adapter was replaced by the blocker: $(world_leaks)"

world_leaks_reset
traffic "$OTHER"
traffic 0
check "blocker: nothing leaks, IPv4 or IPv6" "$ZERO" "$(world_leaks)"
as_user "$OWNER" timeout 3 bash -c "exec 3<>/dev/tcp/$WORLD_DE_IP/$WORLD_SS_PORT" 2>/dev/null
check "blocker: the core's user still reaches its server" "0" "$?"
check "blocker: and that is no leak" "$ZERO" "$(world_leaks)"
world_stop_singbox TERM

# --- programs rejected by path: the held adapter in mode "lost", the app blocker
# The same client programs at a listed path (inside the bundle) and elsewhere,
# run by the same user: only the path tells them apart.
world_program_copies
BLOCKED_DIR=$WORLD_BLOCKED_DIR OTHER_DIR=$WORLD_OTHER_DIR
reach() { world_reach "$OTHER" "$1"; }
control() {  # control METHOD [BODY]: the fake's control interface; "STATUS BODY"
  curl -s --max-time 3 -X "$1" -H "Authorization: Bearer $SECRET" ${2:+-H 'Content-Type: application/json' -d "$2"} \
    -w ' %{http_code}' "http://127.0.0.1:$CPORT/configs"
}
CPORT=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
tun_options '["/Applications/Blocked.app"]' "$CPORT" | "$DEVTOOL" singbox-config >"$WORLD_DIR/lost.json" ||
  { echo "FAIL singbox-config"; exit 1; }
tun_options '["/Applications/Blocked.app"]' | "$DEVTOOL" blocker-config >"$WORLD_DIR/app-blocker.json" ||
  { echo "FAIL blocker-config"; exit 1; }
DIRECT="$WORLD_CLIENT_IP/RU udp=$WORLD_CLIENT_IP"
NOTHING="/ udp="

world_singbox_switches "{\"core_uid\":$OWNER,\"lost_fails\":true}"
world_start_singbox "$WORLD_DIR/lost.json" || exit 1
check "held adapter in mode tunnel: the listed program is held" "$NOTHING" "$(reach "$BLOCKED_DIR")"
check "and so is any other (its core is stopped)" "$NOTHING" "$(reach "$OTHER_DIR")"
check "lost mode that cannot be had: the switch is refused" "500" "$(control PATCH '{"mode":"lost"}' | awk '{print $NF}')"
check "and the mode stays" '"mode":"tunnel"' "$(control GET | grep -o '"mode":"[a-z]*"')"
check "as do the rules: nothing leaves" "$NOTHING" "$(reach "$OTHER_DIR")"
world_stop_singbox TERM
world_singbox_switches "{\"core_uid\":$OWNER}"
world_start_singbox "$WORLD_DIR/lost.json" || exit 1
check "mode lost is switched on" " 204" "$(control PATCH '{"mode":"lost"}')"
world_leaks_reset
for i in 1 2; do check "lost ($i): the listed program is rejected" "$NOTHING" "$(reach "$BLOCKED_DIR")"; done
check "lost: none of its traffic left" "$ZERO" "$(world_leaks)"
as_user "$OTHER" "$BLOCKED_DIR/curl" -sS --max-time 3 --resolve "${WORLD_TRACE_HOSTS[0]}:443:$WORLD_TRACE_IP" \
  "$WORLD_TRACE_URL" >/dev/null 2>"$WORLD_DIR/blocked.err"
check "rejected from its first connection, as a refused one" "7" "$?"
check "the listed program's lookups are still answered (DNS comes before program rules)" "$WORLD_TRACE_IP" \
  "$(as_user "$OTHER" "$BLOCKED_DIR/python3" "$WORLD_E2E/world_dns.py" query "$WORLD_DNS_IP" 53 www.cloudflare.com)"
world_leaks_reset
for i in 1 2; do check "lost ($i): another program leaves directly" "$DIRECT" "$(reach "$OTHER_DIR")"; done
check "lost: an ordinary curl by root too" "ip=$WORLD_CLIENT_IP loc=RU" "$(world_trace_as 0)"
leaks=$(world_leaks)
for k in ipv4_tcp ipv4_udp; do positive "lost: the other program's traffic is seen going direct: $k" "$k" "$leaks"; done
check "back to tunnel" " 204" "$(control PATCH '{"mode":"tunnel"}')"
check "tunnel again: nothing leaves" "$NOTHING" "$(reach "$OTHER_DIR")"
check "the program rules are gone with mode lost" "" "$(iptables -t mangle -S | grep -i vesksb)"
check "lost again" " 204" "$(control PATCH '{"mode":"lost"}')"
check "lost again: the other program leaves directly" "$DIRECT" "$(reach "$OTHER_DIR")"
check "lost again: the listed one does not" "$NOTHING" "$(reach "$BLOCKED_DIR")"
world_stop_singbox TERM
check "SIGTERM in mode lost leaves nothing" "" "$(world_leftovers)"

world_start_singbox "$WORLD_DIR/lost.json" || exit 1
control PATCH '{"mode":"lost"}' >/dev/null
check "lost: the program rules are in place" "1" \
  "$(iptables -t mangle -S | grep -qi vesksb && ip6tables -t filter -S | grep -qi vesksb && echo 1)"
world_stop_singbox KILL
# As the real program's routes go with its adapter, nothing of a killed one
# stays: its watcher removes the rules a moment later.
check "SIGKILL in mode lost leaves nothing either" "" "$(world_leftovers_settled)"

world_start_singbox "$WORLD_DIR/app-blocker.json" || exit 1
world_leaks_reset
check "app blocker: the listed program is rejected" "$NOTHING" "$(reach "$BLOCKED_DIR")"
check "app blocker: none of its traffic left" "$ZERO" "$(world_leaks)"
check "app blocker: another program leaves directly" "$DIRECT" "$(reach "$OTHER_DIR")"
world_stop_singbox TERM
check "the app blocker leaves nothing" "" "$(world_leftovers)"
rm -rf /Applications/Blocked.app /Applications/Other.app

# --- an adapter that lets traffic leave directly is seen by the meter ---------
world_singbox_switches '{"leak":true}'
world_start_singbox "$WORLD_DIR/held.json" || exit 1
world_leaks_reset
traffic "$OTHER"
leaks=$(world_leaks)
for k in ipv4_tcp ipv4_udp ipv6_udp; do positive "a leaking adapter is caught: $k" "$k" "$leaks"; done
world_stop_singbox TERM
world_singbox_switches '{}'

check "nothing left" "" "$(world_leftovers)"
report
