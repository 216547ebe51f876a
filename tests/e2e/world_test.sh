#!/usr/bin/env bash
# The test world on its own, without the service: the Xray configuration the
# service would build for server-de run by the wrapped core as the owner, the
# adapter configuration it would build handed to the fake sing-box, and what an
# ordinary program of the client then sees. Also that a killed run leaves
# nothing behind on the machine.
#   world_test.sh BUILD_DIR
set -u
here=$(cd "$(dirname "$0")" && pwd)
BUILD=$(cd "$1" && pwd)

# --- outside the sandbox: world_run.sh, and kill -9 of a whole run leaves nothing
if [ "${VESK_SANDBOX:-}" != 1 ]; then
  # world_run.sh hands the program the world and passes its status on.
  # shellcheck disable=SC2016
  bash "$here/world_run.sh" "$BUILD" bash -c '[ -s "$WORLD_PROFILE_DE" ] && [ -x "$WORLD_CORE_DIR/xray" ] && exit 7'
  status=$?
  if [ "$status" != 7 ]; then
    echo "FAIL world_run.sh: want the program's status 7, got $status"
    exit 1
  fi
  echo "ok world_run.sh runs a program in the world and passes its status on"
  tag=$(mktemp -d /tmp/vesk-world-kill.XXXXXX)
  run=""
  trap '[ -n "$run" ] && kill -KILL "$run" 2>/dev/null; rm -rf "$tag"' EXIT
  # A run that lays the world out and then waits; it reports the network
  # namespaces it made, by inode, which are the same seen from here.
  # shellcheck disable=SC2016
  bash "$here/world_run.sh" "$BUILD" bash -c '
    for p in $WORLD_NS_INTERNET $WORLD_NS_DE $WORLD_NS_NL $$; do readlink /proc/$p/ns/net; done >"$1/ns.tmp"
    mv "$1/ns.tmp" "$1/ns"
    exec sleep 600' world "$tag" >"$tag/run.log" 2>&1 &
  run=$!
  for _ in $(seq 1 400); do [ -s "$tag/ns" ] && break; kill -0 "$run" 2>/dev/null || break; sleep 0.05; done
  if [ ! -s "$tag/ns" ]; then
    echo "FAIL the world did not come up for the kill test"
    cat "$tag/run.log"
    exit 1
  fi
  in_world() {  # processes in the world's network namespaces, "PID:NAME ..."
    local p ns
    for p in /proc/[0-9]*; do
      ns=$(readlink "$p/ns/net" 2>/dev/null) || continue
      grep -qxF "$ns" "$tag/ns" && printf '%s ' "${p#/proc/}:$(cat "$p/comm" 2>/dev/null)"
    done
  }
  before=$(in_world)
  for name in sleep ss-server vesk-fake-trace python3; do
    if [[ "$before" != *":$name "* ]]; then
      echo "FAIL the running world shows no $name from here: $before"
      kill -KILL "$run"
      exit 1
    fi
  done
  kill -KILL "$run"
  wait "$run" 2>/dev/null
  left=""
  for _ in $(seq 1 100); do
    left=$(in_world)
    [ -z "$left" ] && break
    sleep 0.05
  done
  if [ -n "$left" ]; then
    echo "FAIL kill -9 of a run left processes in the world's namespaces: $left"
    exit 1
  fi
  echo "ok kill -9 of a run leaves no process and so no namespace or veth of the world"
  rm -rf "$tag"
  trap - EXIT
  # The rest runs inside a sandbox of its own.
fi

source "$here/checks.sh"
e2e_enter --world "$0" "$@"

world_up "$BUILD" || { echo "FAIL world_up"; exit 1; }
DEVTOOL=$BUILD/src/devtool/vesk-devtool
OWNER=$WORLD_OWNER_UID OTHER=$WORLD_OTHER_UID
RU="ip=$WORLD_CLIENT_IP loc=RU" DE="ip=$WORLD_DE_IP loc=DE" NL="ip=$WORLD_NL_IP loc=NL"
RU6="ip=$WORLD_CLIENT_IP6 loc=RU" DE6="ip=$WORLD_DE_IP6 loc=DE" NL6="ip=$WORLD_NL_IP6 loc=NL"

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {  # wait_port PORT PID
  for _ in $(seq 1 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}

# --- the world without any core: everything leaves directly ------------------
check "direct: another user exits in RU" "$RU" "$(world_trace_as "$OTHER")"
check "direct: the resolver's trace host" "$RU" \
  "$(world_trace_url_as "$OTHER" https://one.one.one.one/cdn-cgi/trace -4)"
check "direct: the resolver's trace host over IPv6" "$RU6" \
  "$(world_trace_url_as "$OTHER" https://one.one.one.one/cdn-cgi/trace -6)"
check "direct over IPv6" "ip=$WORLD_CLIENT_IP6 loc=RU" "$(world_trace_url_as "$OTHER" "$WORLD_TRACE_URL6")"
curl -sS --max-time 10 -o /dev/null "https://$WORLD_PUBLIC_RESOLVER/cdn-cgi/trace" 2>/dev/null
check "the public literal is refused at once (curl: connection refused)" 7 "$?"
check "the public resolver's DNS is the world's" "$WORLD_TRACE_IP" \
  "$(world_dns_query "$WORLD_PUBLIC_RESOLVER" 53 www.cloudflare.com)"
check "the resolver is the world's DNS server" "$WORLD_DNS_IP" "$(world_resolver)"
check "the server names resolve" "$WORLD_DE_IP $WORLD_NL_IP" \
  "$(world_dns_query "$WORLD_DNS_IP" 53 "$WORLD_DE_HOST") $(world_dns_query "$WORLD_DNS_IP" 53 "$WORLD_NL_HOST" tcp)"
check "an unknown name is NXDOMAIN" "rcode=3" "$(world_dns_query "$WORLD_DNS_IP" 53 example.com)"
# Dual-stack: every known name has an AAAA answer beside its A answer.
for q in "www.cloudflare.com $WORLD_TRACE_IP6" "one.one.one.one $WORLD_TRACE_IP6" \
  "$WORLD_DE_HOST $WORLD_DE_IP6" "$WORLD_NL_HOST $WORLD_NL_IP6"; do
  read -r name want <<<"$q"
  check "AAAA of $name" "$want" "$(world_dns_query "$WORLD_DNS_IP" 53 "$name" aaaa)"
  check "AAAA of $name over TCP" "$want" "$(world_dns_query "$WORLD_DNS_IP" 53 "$name" tcp aaaa)"
done
check "an unknown name is NXDOMAIN for AAAA too" "rcode=3" "$(world_dns_query "$WORLD_DNS_IP" 53 example.com aaaa)"
check "the DNS server answers over IPv6 too" "$WORLD_TRACE_IP6" "$(world_dns_query "$WORLD_DNS_IP6" 53 www.cloudflare.com aaaa)"
# Faults of one family: AAAA answers that lead nowhere, a trace endpoint that
# fails over one family only.
world_dns_aaaa "$WORLD_NOWHERE_IP6"
check "AAAA answers that lead nowhere" "$WORLD_NOWHERE_IP6 $WORLD_TRACE_IP" \
  "$(world_dns_query "$WORLD_DNS_IP" 53 www.cloudflare.com aaaa) $(world_dns_query "$WORLD_DNS_IP" 53 www.cloudflare.com)"
check "an address with no route fails at once (curl: could not connect)" 7 \
  "$(curl -sS --max-time 5 -o /dev/null "https://[$WORLD_NOWHERE_IP6]/cdn-cgi/trace" 2>/dev/null; echo $?)"
check "a blackholed address never answers (curl: time-out)" 28 \
  "$(curl -sS --max-time 1 -o /dev/null "https://[$WORLD_SILENT_IP6]/cdn-cgi/trace" 2>/dev/null; echo $?)"
world_dns_aaaa
check "the real AAAA answers again" "$WORLD_TRACE_IP6" "$(world_dns_query "$WORLD_DNS_IP" 53 www.cloudflare.com aaaa)"
world_trace_fails 6 status:503
check "the trace endpoint fails over IPv6 only" "22 ip=$WORLD_CLIENT_IP loc=RU" \
  "$(curl -sSf --max-time 5 -o /dev/null "$WORLD_TRACE_URL6" 2>/dev/null; echo $?) $(world_trace_as "$OTHER")"
world_trace_fails 4 reset
check "the trace endpoint fails over IPv4 only" "ip=$WORLD_CLIENT_IP6 loc=RU" "$(world_trace_as "$OTHER"; world_trace6_as "$OTHER")"
world_trace_fails
check "the trace endpoint answers over both again" "$RU $RU6" "$(world_trace_as "$OTHER") $(world_trace6_as "$OTHER")"
check "direct by name over IPv6" "$RU6" "$(world_trace6_as "$OTHER")"
check "direct by name over IPv4" "$RU" "$(world_trace_as "$OTHER")"
# Each side's IPv6 range has its country, not only its own address.
check "another address of the client's range is RU" "ip=2001:db8:c::77 loc=RU" \
  "$(ip -6 addr add 2001:db8:c::77/64 dev "$WORLD_IFACE" nodad && world_trace_url_as "$OTHER" "$WORLD_TRACE_URL6" --interface 2001:db8:c::77; ip -6 addr del 2001:db8:c::77/64 dev "$WORLD_IFACE")"
for c in de nl; do
  ip6=$(world_server_ip6 "$c")
  check "server-$c listens over both families" "$(world_server_ip "$c"):$WORLD_SS_PORT [$ip6]:$WORLD_SS_PORT" \
    "$(world_in "server-$c" ss -Hltn "sport = :$WORLD_SS_PORT" | awk '{print $4}' | sort | paste -sd' ')"
  check "the client reaches server-$c over IPv6" "open" \
    "$(/usr/bin/python3 -c 'import socket,sys; socket.create_connection((sys.argv[1], int(sys.argv[2])), 3); print("open")' "$ip6" "$WORLD_SS_PORT" 2>&1)"
done
# The service's own probe code with the production URL lists.
WEB=https://www.cloudflare.com/cdn-cgi/trace LITERAL=https://$WORLD_PUBLIC_RESOLVER/cdn-cgi/trace
RESOLVER=https://one.one.one.one/cdn-cgi/trace
# (By name on a dual-stack client: the AAAA answer wins, as on a real network.)
check "the direct probe: RU" "exit ip=IPv6 loc=RU via=direct" "$("$DEVTOOL" probe "$WEB" "$LITERAL")"
contains "the literal alone fails as a refused connection" "failed category=connect" "$("$DEVTOOL" probe "$LITERAL")"
check "egress: the route dump picks en0" "$WORLD_IFACE" \
  "$("$DEVTOOL" routes 2>/dev/null | awk '/^egress/{print $2}')"

world_client_offline
check "offline: nothing reaches the trace endpoint" "" "$(world_trace_as "$OTHER" --max-time 3)"
contains "offline: the direct probe fails" "failed" "$("$DEVTOOL" probe "$WEB" "$LITERAL")"
world_client_online
check "online again" "$RU" "$(world_trace_as "$OTHER")"

# --- the wrapped core for server-de, run as the owner --------------------------
SOCKS=$(free_port) DNSP=$(free_port) PASS=$(head -c16 /dev/urandom | od -An -tx1 | tr -d ' \n')
world_profile de | "$DEVTOOL" xray-config --socks-port "$SOCKS" --dns-port "$DNSP" --user vesk --pass "$PASS" \
  >"$WORLD_DIR/xray-de.json" || { echo "FAIL xray-config"; exit 1; }
contains "the service's configuration asks for quic sniffing" '"quic"' "$(cat "$WORLD_DIR/xray-de.json")"
run_core() {  # run_core CONFIG LOG: the wrapped core as the service starts it, in the background
  (cd "$WORLD_CORE_DIR" && exec env -i PATH=/usr/bin:/bin:/usr/sbin:/sbin LANG=C HOME=/var/empty TMPDIR=/private/tmp \
    "XRAY_LOCATION_ASSET=$WORLD_CORE_DIR" setpriv --reuid="$OWNER" --regid="$OWNER" --clear-groups -- \
    "$WORLD_CORE_DIR/xray" run -c stdin: <"$1" >"$2" 2>&1) &
}
run_core "$WORLD_DIR/xray-de.json" "$WORLD_DIR/core.log"
CORE=$!
wait_port "$SOCKS" "$CORE" || { echo "FAIL the wrapped core did not open its port"; cat "$WORLD_DIR/core.log"; exit 1; }
# A core for server-nl on other ports: first the wrapper's failure switches.
SOCKS2=$(free_port) DNSP2=$(free_port)
world_profile nl | "$DEVTOOL" xray-config --socks-port "$SOCKS2" --dns-port "$DNSP2" --user vesk --pass "$PASS" \
  >"$WORLD_DIR/xray-nl.json"
world_core_switches '{"exit_code":23}'
run_core "$WORLD_DIR/xray-nl.json" "$WORLD_DIR/core-exit.log"
wait $!
check "switch exit_code: the core exits at start with it" 23 "$?"
contains "and says why" "Failed to start" "$(cat "$WORLD_DIR/core-exit.log")"
world_core_switches '{"hang":true}'
run_core "$WORLD_DIR/xray-nl.json" "$WORLD_DIR/core-hang.log"
HUNG=$!
sleep 0.5
check "switch hang: the core runs without its port" "running closed" \
  "$(kill -0 "$HUNG" 2>/dev/null && echo running) $( (exec 3<>"/dev/tcp/127.0.0.1/$SOCKS2") 2>/dev/null && echo open || echo closed)"
kill -TERM "$HUNG"
wait "$HUNG" 2>/dev/null
world_core_switches '{}'
run_core "$WORLD_DIR/xray-nl.json" "$WORLD_DIR/core-nl.log"
CORE_NL=$!
wait_port "$SOCKS2" "$CORE_NL" || { echo "FAIL the core for server-nl did not open its port"; cat "$WORLD_DIR/core-nl.log"; }
check "through a core for server-nl: NL" "$NL" \
  "$(world_trace_as "$OTHER" --socks5-hostname "vesk:$PASS@127.0.0.1:$SOCKS2")"
kill -TERM "$CORE_NL"
wait "$CORE_NL" 2>/dev/null

check "the core's process runs the core directory's program, as the owner" "$WORLD_CORE_DIR/xray $OWNER" \
  "$(readlink /proc/$CORE/exe) $(stat -c %u /proc/$CORE)"
CORE_CHILD=$(awk -v p="$CORE" '$4 == p {print $1}' /proc/[0-9]*/stat 2>/dev/null)
check "and v2ray is its child, as the owner" "v2ray $OWNER" \
  "$(cat /proc/$CORE_CHILD/comm) $(stat -c %u /proc/$CORE_CHILD)"
world_dns_log_clear
check "through the core's SOCKS inbound: server-de" "$DE" \
  "$(world_trace_as "$OTHER" --socks5-hostname "vesk:$PASS@127.0.0.1:$SOCKS")"
contains "the server resolved the trace host" "$WORLD_DE_IP A www.cloudflare.com" "$(world_dns_log)"
check "server-de goes out over IPv6 to an IPv6 address" "$DE6" \
  "$(world_trace_url_as "$OTHER" "$WORLD_TRACE_URL6" --socks5-hostname "vesk:$PASS@127.0.0.1:$SOCKS")"
check "the SOCKS probe: DE" "exit ip=203.0.x.x loc=DE via=socks" \
  "$("$DEVTOOL" probe --socks "$SOCKS" vesk "$PASS" "$WEB" "$LITERAL")"
check "a wrong SOCKS password is refused" "" \
  "$(world_trace_as "$OTHER" --socks5-hostname "vesk:wrong@127.0.0.1:$SOCKS")"
world_dns_log_clear
check "the core's DNS inbound answers" "$WORLD_TRACE_IP" "$(world_dns_query 127.0.0.1 "$DNSP" one.one.one.one)"
check "the core's DNS inbound over TCP" "$WORLD_TRACE_IP" "$(world_dns_query 127.0.0.1 "$DNSP" www.cloudflare.com tcp)"
contains "its lookups leave from server-de" "$WORLD_DE_IP A one.one.one.one" "$(world_dns_log)"
lacks "and not from the client" "$WORLD_CLIENT_IP A one.one.one.one" "$(world_dns_log)"

# (Stopped by another program in the world, through the helpers' command form.)
bash "$WORLD_SH" server_stop de
check "server-de down: nothing through the core" "" \
  "$(world_trace_as "$OTHER" --max-time 3 --socks5-hostname "vesk:$PASS@127.0.0.1:$SOCKS")"
world_server_start de
check "server-de back" "$DE" "$(world_trace_as "$OTHER" --socks5-hostname "vesk:$PASS@127.0.0.1:$SOCKS")"

# --- the fake sing-box with the adapter configuration for that core -------------
TUN=utun200
# (With an IPv6 address, as the service runs it: the dual-stack client's
# programs reach names over IPv6 first.)
printf '{"TunName":"%s","SocksPort":%d,"User":"vesk","Pass":"%s","DNSPort":%d,"BootstrapHosts":["%s"],"BootstrapServer":"%s","XrayNames":["xray"],"XrayPaths":["%s"],"IPv6":true}' \
  "$TUN" "$SOCKS" "$PASS" "$DNSP" "$WORLD_DE_HOST" "$WORLD_PUBLIC_RESOLVER" "$WORLD_CORE_DIR/xray" |
  "$DEVTOOL" singbox-config >"$WORLD_DIR/sing-box.json" || { echo "FAIL singbox-config"; exit 1; }
start_singbox() { world_start_singbox "$WORLD_DIR/sing-box.json"; }
journal_of() { grep "\"pid\":$1[,}]" "$WORLD_SINGBOX_JOURNAL"; }

start_singbox || exit 1
contains "it found the core by its path, as the owner's" "\"core_uid\":$OWNER" "$(journal_of "$WORLD_SINGBOX_PID")"
check "the adapter is up" "1" "$(ip -o link show "$TUN" up | wc -l)"
world_dns_log_clear
check "another user's curl goes through server-de" "$DE" "$(world_trace_as "$OTHER")"
check "root's curl too" "$DE" "$(world_trace_as 0)"
check "the system probe's lists go through server-de" "exit ip=203.0.x.x loc=DE" \
  "$("$DEVTOOL" probe "$WEB" "$RESOLVER" | sed 's/ via=.*//')"
contains "the lookup left from server-de" "$WORLD_DE_IP A www.cloudflare.com" "$(world_dns_log)"
lacks "not from the client" "$WORLD_CLIENT_IP A www.cloudflare.com" "$(world_dns_log)"
contains "the core's own lookup of its server left directly" "$WORLD_CLIENT_IP A $WORLD_DE_HOST" "$(world_dns_log)"
check "the core's user goes direct" "$RU" "$(world_trace_as "$OWNER")"
check "IPv6 goes through server-de too: the trace sees its IPv6 address" "$DE6" \
  "$(world_trace_url_as "$OTHER" "$WORLD_TRACE_URL6")"
# By name over IPv6 the core sniffs the name from the TLS greeting and hands it
# to the server, which resolves it itself (ss-server: IPv4 first).
check "IPv6 by name goes through server-de too" "$DE" "$(world_trace6_as "$OTHER")"
check "egress: the route dump still picks en0" "$WORLD_IFACE" \
  "$("$DEVTOOL" routes 2>/dev/null | awk '/^egress/{print $2}')"
world_udp_send "$OTHER" tunnel-udp
check "a UDP datagram to the internet does not arrive" "" "$(world_udp_seen tunnel-udp)"
world_udp_send "$OWNER" core-udp
check "the core's UDP does" "$WORLD_CLIENT_IP" "$(world_udp_seen core-udp)"
# The adapter's DNS address: the core's lookup of a server name goes to the
# bootstrap server directly, anyone else's through the core.
world_dns_log_clear
check "the adapter's DNS answers the core" "$WORLD_DE_IP" \
  "$(setpriv --reuid="$OWNER" --regid="$OWNER" --clear-groups -- /usr/bin/python3 "$WORLD_E2E/world_dns.py" query 172.19.0.2 53 "$WORLD_DE_HOST")"
# (A name the core has not looked up yet: it keeps its answers for a while.)
check "and another user, over TCP" "$WORLD_NL_IP" \
  "$(setpriv --reuid="$OTHER" --regid="$OTHER" --clear-groups -- /usr/bin/python3 "$WORLD_E2E/world_dns.py" query 172.19.0.2 53 "$WORLD_NL_HOST" tcp)"
contains "the server name from the client (bootstrap)" "$WORLD_CLIENT_IP A $WORLD_DE_HOST" "$(world_dns_log)"
contains "the other name from server-de" "$WORLD_DE_IP A $WORLD_NL_HOST" "$(world_dns_log)"
contains "while up, the leftovers show the redirect" "iptables -A OUTPUT -j VESKSB_$TUN" "$(world_leftovers)"

world_stop_singbox TERM
check "SIGTERM: nothing left" "" "$(world_leftovers | grep -vE "process .* (xray|v2ray)$")"
check "and curl goes direct again" "$RU" "$(world_trace_as "$OTHER")"

# A killed fake's rules go a moment later, as the real program's routes go with
# its adapter (its watcher removes them). Were the watcher killed too, the next
# start of the adapter would replace what is left, and cleanup removes it.
start_singbox || exit 1
world_stop_singbox KILL
check "SIGKILL leaves nothing either" "" "$(world_leftovers_settled)"
start_singbox || exit 1
world_kill_singbox_watcher
world_stop_singbox KILL
contains "with its watcher killed too, the redirect stays" "VESKSB_$TUN" "$(world_leftovers)"
start_singbox || exit 1
check "a new start replaces the leftovers" "1 2" \
  "$(iptables -t nat -S OUTPUT | grep -c "VESKSB_$TUN") $(ip -4 rule show | grep -cE '^900[01]:')"
check "and carries again" "$DE" "$(world_trace_as "$OTHER")"
world_kill_singbox_watcher
world_stop_singbox KILL
"$WORLD_CORE_DIR/sing-box" cleanup
check "cleanup removes a killed fake's rules" "" "$(world_leftovers | grep -vE "process .* (xray|v2ray)$")"

# The local relay between the adapter and the core (a switchable connection).
"$DEVTOOL" relay-run "$SOCKS" "$DNSP" >"$WORLD_DIR/relay.out" 2>&1 &
RELAY=$!
for _ in $(seq 1 100); do grep -q '^socks=' "$WORLD_DIR/relay.out" && break; sleep 0.05; done
RSOCKS=$(sed -n 's/^socks=127.0.0.1:\([0-9]*\) .*/\1/p' "$WORLD_DIR/relay.out")
RDNS=$(sed -n 's/.* dns=127.0.0.1:\([0-9]*\)$/\1/p' "$WORLD_DIR/relay.out")
cp "$WORLD_DIR/sing-box.json" "$WORLD_DIR/sing-box.direct.json"
/usr/bin/python3 - "$WORLD_DIR/sing-box.json" "$RSOCKS" "$RDNS" <<'PY'
import json, sys
path, socks, dns = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
c = json.load(open(path))
for o in c["outbounds"]:
    if o["type"] == "socks":
        o["server_port"] = socks
for s in c["dns"]["servers"]:
    if s["tag"] == "xray":
        s["server_port"] = dns
json.dump(c, open(path, "w"))
PY
start_singbox || exit 1
world_dns_log_clear
check "through the relay: server-de" "$DE" "$(world_trace_as "$OTHER")"
# (A name nobody asked before, so no cache answers it; the world has no such name.)
setpriv --reuid="$OTHER" --regid="$OTHER" --clear-groups -- \
  /usr/bin/python3 "$WORLD_E2E/world_dns.py" query "$WORLD_DNS_IP" 53 relay-check.world.test >/dev/null 2>&1
contains "a lookup through the relay left from server-de" "$WORLD_DE_IP A relay-check.world.test" "$(world_dns_log)"
world_stop_singbox TERM
kill -TERM "$RELAY"
wait "$RELAY" 2>/dev/null
cp "$WORLD_DIR/sing-box.direct.json" "$WORLD_DIR/sing-box.json"

# "leak": the adapter comes up, nothing is carried.
world_singbox_switches '{"leak":true}'
start_singbox || exit 1
check "leak: the adapter is up" "1" "$(ip -o link show "$TUN" up | wc -l)"
check "leak: curl goes direct" "$RU" "$(world_trace_as "$OTHER")"
world_udp_send "$OTHER" leak-udp
check "leak: UDP arrives from the client" "$WORLD_CLIENT_IP" "$(world_udp_seen leak-udp)"
world_stop_singbox TERM
world_singbox_switches '{}'

# The adapter configuration with an IPv6 address ("IPv6", as the service runs
# it): IPv6 TCP and AAAA lookups are carried through the SOCKS outbound like
# IPv4; other IPv6 goes into the adapter and nowhere.
singbox_config() {  # singbox_config EXTRA-JSON-MEMBERS
  printf '{"TunName":"%s","SocksPort":%d,"User":"vesk","Pass":"%s","DNSPort":%d,"BootstrapHosts":["%s"],"BootstrapServer":"%s","XrayNames":["xray"],"XrayPaths":["%s"]%s}' \
    "$TUN" "$SOCKS" "$PASS" "$DNSP" "$WORLD_DE_HOST" "$WORLD_PUBLIC_RESOLVER" "$WORLD_CORE_DIR/xray" "$1" |
    "$DEVTOOL" singbox-config >"$WORLD_DIR/sing-box.json" || { echo "FAIL singbox-config"; exit 1; }
}
udp6_send() {  # udp6_send UID TEXT: one datagram to the sink's IPv6 address
  setpriv --reuid="$1" --regid="$1" --clear-groups -- /usr/bin/python3 -c \
    'import socket,sys; s=socket.socket(socket.AF_INET6, socket.SOCK_DGRAM); s.sendto(sys.argv[1].encode(), (sys.argv[2], int(sys.argv[3])))' \
    "$2" "$WORLD_TRACE_IP6" "$WORLD_SINK_PORT" 2>/dev/null
}
# No IPv6 address on the adapter and no strict routing: as with the real
# program, IPv6 is not routed into it and leaves directly.
singbox_config ''
start_singbox || exit 1
check "no IPv6 on the adapter: IPv6 leaves directly" "$RU6" "$(world_trace_url_as "$OTHER" "$WORLD_TRACE_URL6")"
check "no IPv6 on the adapter: and by name over IPv6 too" "$RU6" "$(world_trace6_as "$OTHER")"
check "no IPv6 on the adapter: IPv4 through server-de" "$DE" "$(world_trace_as "$OTHER")"
world_stop_singbox TERM
singbox_config ',"IPv6":true'
start_singbox || exit 1
contains "IPv6: the adapter has its IPv6 address" "fdfe:dcba:9876::1/126" "$(ip -6 -o addr show dev "$TUN")"
world_dns_log_clear
check "IPv6: by name over IPv6 through server-de (which resolves the sniffed name)" "$DE" \
  "$(world_trace6_as "$OTHER")"
contains "IPv6: the AAAA lookup left from server-de" "$WORLD_DE_IP AAAA www.cloudflare.com" "$(world_dns_log)"
lacks "IPv6: not from the client" "$WORLD_CLIENT_IP AAAA www.cloudflare.com" "$(world_dns_log)"
lacks "IPv6: nor from the client's IPv6" "$WORLD_CLIENT_IP6 " "$(world_dns_log)"
check "IPv6: by address through server-de" "$DE6" "$(world_trace_url_as "$OTHER" "$WORLD_TRACE_URL6")"
check "IPv6: root's too" "$DE6" "$(world_trace_url_as 0 "$WORLD_TRACE_URL6")"
check "IPv6: IPv4 still through server-de" "$DE" "$(world_trace_as "$OTHER")"
check "IPv6: the core's user goes direct over IPv6" "$RU6" "$(world_trace_url_as "$OWNER" "$WORLD_TRACE_URL6")"
udp6_send "$OTHER" carried-udp6
check "IPv6: other IPv6 goes into the adapter, nowhere" "" "$(world_udp_seen carried-udp6)"
contains "IPv6: leftovers show the IPv6 redirect" "ip6tables -A OUTPUT -j VESKSB_$TUN" "$(world_leftovers)"
world_stop_singbox TERM
check "IPv6: SIGTERM leaves nothing" "" "$(world_leftovers | grep -vE "process .* (xray|v2ray)$")"
start_singbox || exit 1
world_stop_singbox KILL
check "IPv6: SIGKILL leaves nothing either" "" "$(world_leftovers_settled)"
start_singbox || exit 1
world_kill_singbox_watcher
world_stop_singbox KILL
contains "IPv6: with its watcher killed too, the IPv6 redirect stays" "ip6tables -A OUTPUT -j VESKSB_$TUN" "$(world_leftovers)"
"$WORLD_CORE_DIR/sing-box" cleanup
check "IPv6: cleanup removes it" "" "$(world_leftovers | grep -vE "process .* (xray|v2ray)$")"
check "IPv6: direct again" "$RU6" "$(world_trace6_as "$OTHER")"

# Strict routing without an IPv6 address: IPv6 is unreachable, IPv4 carried.
# (The service's own configurations never ask for it on this platform.)
singbox_config ''
/usr/bin/python3 - "$WORLD_DIR/sing-box.json" <<'PY'
import json, sys
c = json.load(open(sys.argv[1]))
c["inbounds"][0]["strict_route"] = True
json.dump(c, open(sys.argv[1], "w"))
PY
start_singbox || exit 1
check "strict, IPv4 only: IPv6 is unreachable" "" "$(world_trace_url_as "$OTHER" "$WORLD_TRACE_URL6" --max-time 3)"
udp6_send "$OTHER" strict-udp6
check "strict, IPv4 only: no IPv6 datagram leaves" "" "$(world_udp_seen strict-udp6)"
check "strict, IPv4 only: IPv4 through server-de" "$DE" "$(world_trace_as "$OTHER")"
world_stop_singbox TERM
check "strict: SIGTERM leaves nothing" "" "$(world_leftovers | grep -vE "process .* (xray|v2ray)$")"

# "leak" with an IPv6 address: neither family is carried.
singbox_config ',"IPv6":true'
world_singbox_switches '{"leak":true}'
start_singbox || exit 1
check "leak, IPv6 adapter: IPv4 goes direct" "$RU" "$(world_trace_as "$OTHER")"
check "leak, IPv6 adapter: IPv6 goes direct" "$RU6" "$(world_trace6_as "$OTHER")"
udp6_send "$OTHER" leak-udp6
check "leak, IPv6 adapter: an IPv6 datagram arrives from the client" "$WORLD_CLIENT_IP6" "$(world_udp_seen leak-udp6)"
world_stop_singbox TERM
world_singbox_switches '{}'
cp "$WORLD_DIR/sing-box.direct.json" "$WORLD_DIR/sing-box.json"

# The blocker configuration (the kill switch's whole-network block): no SOCKS
# outbound, so nothing is carried; DNS answers only the servers' names.
printf '{"TunName":"%s","BootstrapHosts":["%s"],"BootstrapServer":"%s","XrayNames":["xray"],"XrayPaths":["%s"]}' \
  "$TUN" "$WORLD_DE_HOST" "$WORLD_PUBLIC_RESOLVER" "$WORLD_CORE_DIR/xray" |
  "$DEVTOOL" blocker-config >"$WORLD_DIR/sing-box.json" || { echo "FAIL blocker-config"; exit 1; }
start_singbox || exit 1
check "blocker: nothing reaches the trace endpoint" "" "$(world_trace_as "$OTHER" --max-time 3)"
check "blocker: a server's name is answered" "$WORLD_DE_IP" \
  "$(setpriv --reuid="$OTHER" --regid="$OTHER" --clear-groups -- /usr/bin/python3 "$WORLD_E2E/world_dns.py" query "$WORLD_DNS_IP" 53 "$WORLD_DE_HOST")"
check "blocker: any other name is refused" "rcode=5" \
  "$(setpriv --reuid="$OTHER" --regid="$OTHER" --clear-groups -- /usr/bin/python3 "$WORLD_E2E/world_dns.py" query 172.19.0.2 53 www.cloudflare.com)"
check "blocker: the core (found by its name) still goes direct" "$RU" "$(world_trace_as "$OWNER")"
world_stop_singbox TERM
check "blocker gone: nothing left" "" "$(world_leftovers | grep -vE "process .* (xray|v2ray)$")"
# The blocker with an IPv6 address (as the service runs it) blocks IPv6 too.
printf '{"TunName":"%s","BootstrapHosts":["%s"],"BootstrapServer":"%s","XrayNames":["xray"],"XrayPaths":["%s"],"IPv6":true}' \
  "$TUN" "$WORLD_DE_HOST" "$WORLD_PUBLIC_RESOLVER" "$WORLD_CORE_DIR/xray" |
  "$DEVTOOL" blocker-config >"$WORLD_DIR/sing-box.json" || { echo "FAIL blocker-config"; exit 1; }
start_singbox || exit 1
check "IPv6 blocker: nothing reaches the trace endpoint by IPv6 address" "" \
  "$(world_trace_url_as "$OTHER" "$WORLD_TRACE_URL6" --max-time 3)"
check "IPv6 blocker: nor over IPv4" "" "$(world_trace_as "$OTHER" --max-time 3)"
udp6_send "$OTHER" blocker-udp6
check "IPv6 blocker: no IPv6 datagram leaves" "" "$(world_udp_seen blocker-udp6)"
world_stop_singbox TERM
check "IPv6 blocker gone: nothing left" "" "$(world_leftovers | grep -vE "process .* (xray|v2ray)$")"
mv "$WORLD_DIR/sing-box.direct.json" "$WORLD_DIR/sing-box.json"

# --- the fake scutil: a lease of the system DNS really moves the resolver --------
KEY="State:/Network/Service/VESK-DNS-$TUN-0123456789abcdef/DNS"
lease_open() {  # a session that adds the adapter's resolver entry, as the service's does
  rm -f "$WORLD_DIR/lease.in"
  mkfifo "$WORLD_DIR/lease.in"
  env -i PATH=/usr/bin:/bin:/usr/sbin:/sbin LANG=C /usr/sbin/scutil <"$WORLD_DIR/lease.in" >/dev/null 2>&1 &
  LEASE=$!
  exec 7>"$WORLD_DIR/lease.in"
  printf '%s\n' d.init "d.add ServerAddresses * 172.19.0.2" 'd.add SupplementalMatchDomains * ""' \
    "d.add SupplementalMatchOrders * # 0" "d.add SupplementalMatchDomainsNoSearch # 1" \
    "d.add InterfaceName $TUN" "add $KEY temporary" >&7
  wait_resolver 172.19.0.2
}
wait_resolver() {
  for _ in $(seq 1 100); do [ "$(world_resolver)" = "$1" ] && return 0; sleep 0.02; done
  return 1
}
lease_end() {  # lease_end quit|kill
  if [ "$1" = quit ]; then printf 'quit\n' >&7; else kill -KILL "$LEASE"; fi
  exec 7>&-
  wait "$LEASE" 2>/dev/null
  wait_resolver "$WORLD_DNS_IP"
}
dns_events() { grep -c "\"event\":\"dns\".*\"name\":\"$1\"" "$WORLD_SINGBOX_JOURNAL"; }

start_singbox || exit 1
lease_open
check "lease: the sandbox's resolver is the adapter's DNS" "172.19.0.2" "$(world_resolver)"
contains "leftovers show the resolver" "resolver 172.19.0.2" "$(world_leftovers)"
contains "and the entry" "dns-entry $KEY" "$(world_leftovers)"
contains "lease: scutil --dns agrees" "nameserver[0] : 172.19.0.2" "$(/usr/sbin/scutil --dns | sed -n '/resolver #1/,/resolver #2/p')"
before=$(dns_events www.cloudflare.com)
check "lease: curl goes through server-de" "$DE" "$(world_trace_as "$OTHER")"
check "lease: and its lookup through the adapter's DNS" "yes" "$([ "$(dns_events www.cloudflare.com)" -gt "$before" ] && echo yes)"
printf 'remove %s\n' "$KEY" >&7
wait_resolver "$WORLD_DNS_IP"
check "entry removed: the resolver is back" "$WORLD_DNS_IP" "$(world_resolver)"
check "the session still runs" "yes" "$(kill -0 "$LEASE" 2>/dev/null && echo yes)"
printf 'add %s temporary\n' "$KEY" >&7
wait_resolver 172.19.0.2
check "added again" "172.19.0.2" "$(world_resolver)"
lease_end quit
check "session quit: the resolver is back" "$WORLD_DNS_IP" "$(world_resolver)"
lease_open
lease_end kill
check "session killed: the resolver is back" "$WORLD_DNS_IP" "$(world_resolver)"
check "and no scutil process is left" "" "$(world_processes | grep scutil)"
check "nor any entry" "" "$(world_leftovers | grep -E 'resolver|dns-entry')"
check "the base resolver file is intact" "$(cat "$WORLD_DIR/etc/resolv.conf.base")" "$(cat /etc/resolv.conf)"
world_scutil_switches refuse-resolver
lease_open
check "refuse-resolver: the resolver stays" "$WORLD_DNS_IP" "$(world_resolver)"
lease_end quit
world_scutil_switches

world_stop_singbox TERM

kill -TERM "$CORE"
wait "$CORE" 2>/dev/null
check "nothing left" "" "$(world_leftovers)"

report
