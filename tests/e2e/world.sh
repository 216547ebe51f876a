# The test world: the sandbox (tests/e2e/sandbox.sh) joined to network namespaces
# that stand for the internet. Source it after sandbox.sh, inside the sandbox;
# `world_up BUILD_DIR` lays it out, `world_down` takes it apart (the sandbox's
# exit calls it too). Call both from the script's own shell, not from a
# subshell: the world remembers the processes it started (in its state file,
# so that other programs in the world can use the helpers too:
# `bash "$WORLD_SH" server_stop de` runs world_server_stop de).
#
#   client      the sandbox's own network namespace: the service, the Xray core,
#               the adapter program, the resolver. "en0" is its physical
#               interface, with the default routes towards the internet.
#   internet    the router between the others; the HTTPS trace endpoint under
#               the host names the probes use, and the DNS server.
#   server-de   a shadowsocks server (ss-server) that exits in "DE"
#   server-nl   the same in "NL"
#
# The three other namespaces are held by sleeping processes of the sandbox,
# linked by veth pairs, so everything vanishes with the sandbox however it ends.
# Only documentation and private addresses are used. No public address is
# assigned or reached: the router has no route out, the probes' fixed IPv4
# literal 1.1.1.1 is refused at once, and DNS sent to it is answered by the
# world's DNS server (see world_router).

WORLD_DIR=/private/tmp/world
WORLD_CORE_DIR="/Library/Application Support/VESK/helper/core"
WORLD_IFACE=en0
WORLD_CLIENT_IP=198.51.100.2
WORLD_CLIENT_GW=198.51.100.1
WORLD_CLIENT_IP6=2001:db8:c::2
WORLD_CLIENT_GW6=2001:db8:c::1
WORLD_DE_IP=203.0.113.10
WORLD_NL_IP=203.0.113.70
# Every side has IPv6 too, each in a /64 of its own (the trace endpoint tells
# the country by range): the client 2001:db8:c::/64, DE 2001:db8:de::/64, NL 2001:db8:ee::/64.
WORLD_DE_IP6=2001:db8:de::10
WORLD_NL_IP6=2001:db8:ee::70
WORLD_DE_HOST=de.world.test
WORLD_NL_HOST=nl.world.test
WORLD_SS_PORT=8388
WORLD_DNS_IP=192.0.2.53
# The same DNS server over IPv6, for a client that has no IPv4.
WORLD_DNS_IP6=2001:db8:53::53
# IPv6 addresses that lead nowhere, for a resolver whose AAAA answers are no
# use: the router has no route to the first (it says so at once) and drops
# everything to the second without a word.
WORLD_NOWHERE_IP6=2001:db8:dead::1
WORLD_SILENT_IP6=2001:db8:dead:1::1
WORLD_TRACE_IP=192.0.2.80
WORLD_TRACE_IP6=2001:db8:80::80
# A UDP port at the trace address that logs every datagram it gets.
WORLD_SINK_PORT=9999
# A local address of the router where nothing listens: refused connections.
WORLD_NOWHERE_IP=192.0.2.9
# The public literals the design uses: the probes' fixed trace address and the
# resolver the Xray configuration's DNS inbound and the adapter's bootstrap name.
WORLD_PUBLIC_RESOLVER=1.1.1.1
WORLD_TRACE_HOSTS=(www.cloudflare.com one.one.one.one)
# Sites a split-tunnel list may name, served by the trace endpoint too: one of
# the world's own, and one of the service's built-in list.
WORLD_SITE_HOSTS=(shop.world.test wb.ru)
WORLD_OWNER_UID=${SANDBOX_OWNER_UID:-501}
WORLD_OTHER_UID=${SANDBOX_OTHER_UID:-502}
WORLD_SCUTIL_DIR=/var/run/vesk-fake-scutil

declare -gA WORLD_NS=()      # namespace name -> holder pid
declare -gA WORLD_SERVER=()  # de|nl -> ss-server pid
WORLD_DAEMONS=()             # trace endpoint, DNS server
WORLD_MOUNTS=()              # what world_up mounted, in order
WORLD_BUILD=""

world_log() { echo "world: $*" >&2; }

# world_in NAME CMD...: runs a command in one of the world's namespaces
# (client, internet, server-de, server-nl).
world_in() {
  local name=$1
  shift
  if [ "$name" = client ]; then "$@"; return; fi
  local pid=${WORLD_NS[$name]:-}
  [ -n "$pid" ] || { world_log "no namespace $name"; return 1; }
  nsenter -t "$pid" -n -- "$@"
}

# A namespace held by a sleeping process; ready once the holder's namespace is
# no longer the sandbox's own.
world_namespace() {
  local name=$1 pid own i
  own=$(readlink /proc/self/ns/net)
  unshare --net -- sleep infinity &
  pid=$!
  for i in $(seq 1 100); do
    [ "$(readlink "/proc/$pid/ns/net" 2>/dev/null)" != "$own" ] && [ -e "/proc/$pid" ] && break
    sleep 0.01
  done
  WORLD_NS[$name]=$pid
  world_in "$name" ip link set lo up
}

# world_link A IFA B IFB: a veth pair between two namespaces.
world_link() {
  local a=$1 ifa=$2 b=$3 ifb=$4
  world_in "$a" ip link add "$ifa" type veth peer name "$ifb" netns "${WORLD_NS[$b]}" &&
    world_in "$a" ip link set "$ifa" up && world_in "$b" ip link set "$ifb" up
}

world_layout() {
  local n
  for n in internet server-de server-nl; do world_namespace "$n" || return 1; done
  world_link client "$WORLD_IFACE" internet c0 &&
    world_link internet de0 server-de eth0 &&
    world_link internet nl0 server-nl eth0 || return 1
  # client: RU, IPv4 and IPv6 default routes over en0.
  ip addr add "$WORLD_CLIENT_IP/24" dev "$WORLD_IFACE" &&
    ip -6 addr add "$WORLD_CLIENT_IP6/64" dev "$WORLD_IFACE" nodad &&
    ip route add default via "$WORLD_CLIENT_GW" dev "$WORLD_IFACE" &&
    ip -6 route add default via "$WORLD_CLIENT_GW6" dev "$WORLD_IFACE" || return 1
  # internet: the router and the services' addresses.
  world_in internet ip addr add "$WORLD_CLIENT_GW/24" dev c0 &&
    world_in internet ip -6 addr add "$WORLD_CLIENT_GW6/64" dev c0 nodad &&
    world_in internet ip addr add 203.0.113.1/26 dev de0 &&
    world_in internet ip addr add 203.0.113.65/26 dev nl0 &&
    world_in internet ip -6 addr add 2001:db8:de::1/64 dev de0 nodad &&
    world_in internet ip -6 addr add 2001:db8:ee::1/64 dev nl0 nodad &&
    world_in internet ip addr add "$WORLD_DNS_IP/32" dev lo &&
    world_in internet ip addr add "$WORLD_TRACE_IP/32" dev lo &&
    world_in internet ip addr add "$WORLD_NOWHERE_IP/32" dev lo &&
    world_in internet ip -6 addr add "$WORLD_TRACE_IP6/128" dev lo &&
    world_in internet ip -6 addr add "$WORLD_DNS_IP6/128" dev lo &&
    world_in internet ip -6 route add blackhole "${WORLD_SILENT_IP6%::*}::/64" &&
    world_in internet sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1 || return 1
  # servers: DE and NL, both families.
  world_in server-de ip addr add "$WORLD_DE_IP/26" dev eth0 &&
    world_in server-de ip -6 addr add "$WORLD_DE_IP6/64" dev eth0 nodad &&
    world_in server-de ip route add default via 203.0.113.1 &&
    world_in server-de ip -6 route add default via 2001:db8:de::1 &&
    world_in server-nl ip addr add "$WORLD_NL_IP/26" dev eth0 &&
    world_in server-nl ip -6 addr add "$WORLD_NL_IP6/64" dev eth0 nodad &&
    world_in server-nl ip route add default via 203.0.113.65 &&
    world_in server-nl ip -6 route add default via 2001:db8:ee::1 || return 1
  world_router && world_leak_meter
}

# The router sends nothing beyond the world: it has no default route, so any
# other address is unreachable at once. The public resolver literal is caught
# before routing: its DNS goes to the world's DNS server (the Xray
# configuration's DNS inbound names 1.1.1.1:53, and a profile's "dns" section
# usually does too), every other TCP or UDP to it is refused at once (the
# probes race the URL by host name beside the literal one, which is enough).
world_router() {
  local p
  for p in udp tcp; do
    world_in internet iptables -t nat -A PREROUTING -d "$WORLD_PUBLIC_RESOLVER" -p "$p" --dport 53 \
      -j DNAT --to-destination "$WORLD_DNS_IP" || return 1
    world_in internet iptables -t nat -A PREROUTING -d "$WORLD_PUBLIC_RESOLVER" -p "$p" \
      -j DNAT --to-destination "$WORLD_NOWHERE_IP" || return 1
  done
}

# The leak meter: counters at the router of every packet from the client's own
# addresses that goes anywhere but to the proxy servers, whether the router
# forwards it or is its destination (the DNS server and the trace endpoint live
# on the router). Not leaks: lookups of the servers' own names (the core's
# bootstrap, which the blocking adapter lets through too) and IPv6 neighbour
# discovery. Counted by kind: DNS, then other TCP, other UDP, anything else.
world_leak_meter() {
  local ipt addr v ns
  for v in 4 6; do
    if [ $v = 4 ]; then ipt=iptables addr=$WORLD_CLIENT_IP; else ipt=ip6tables addr=$WORLD_CLIENT_IP6; fi
    world_in internet $ipt -N VESKLEAK || return 1
    for ns in INPUT FORWARD; do world_in internet $ipt -I "$ns" -i c0 -s "$addr" -j VESKLEAK || return 1; done
    if [ $v = 4 ]; then
      world_in internet iptables -A VESKLEAK -d "$WORLD_DE_IP" -j RETURN &&
        world_in internet iptables -A VESKLEAK -d "$WORLD_NL_IP" -j RETURN || return 1
    else
      world_in internet ip6tables -A VESKLEAK -d "$WORLD_DE_IP6" -j RETURN &&
        world_in internet ip6tables -A VESKLEAK -d "$WORLD_NL_IP6" -j RETURN &&
        world_in internet ip6tables -A VESKLEAK -p icmpv6 --icmpv6-type neighbour-solicitation -j RETURN &&
        world_in internet ip6tables -A VESKLEAK -p icmpv6 --icmpv6-type neighbour-advertisement -j RETURN &&
        world_in internet ip6tables -A VESKLEAK -p icmpv6 --icmpv6-type router-solicitation -j RETURN || return 1
    fi
    local host
    for host in "$WORLD_DE_HOST" "$WORLD_NL_HOST"; do
      world_in internet $ipt -A VESKLEAK -p udp --dport 53 -m string --algo bm \
        --hex-string "$(world_dns_name_hex "$host")" -j RETURN || return 1
    done
    world_in internet $ipt -A VESKLEAK -p udp --dport 53 -m comment --comment leak-dns -j RETURN &&
      world_in internet $ipt -A VESKLEAK -p tcp --dport 53 -m comment --comment leak-dns -j RETURN &&
      world_in internet $ipt -A VESKLEAK -p tcp -m comment --comment leak-tcp -j RETURN &&
      world_in internet $ipt -A VESKLEAK -p udp -m comment --comment leak-udp -j RETURN &&
      world_in internet $ipt -A VESKLEAK -m comment --comment leak-other -j RETURN || return 1
  done
}
# A host name as DNS writes it, for iptables' --hex-string: "|02|de|05|world|04|test|00|".
world_dns_name_hex() {
  local out="" label
  local IFS=.
  for label in $1; do out+=$(printf '|%02x|%s' "${#label}" "$label"); done
  printf '%s|00|' "$out"
}
# world_leaks: the meter's packet counts, "ipv4_dns=N ipv4_tcp=N ipv4_udp=N
# ipv4_other=N ipv6_dns=N ipv6_tcp=N ipv6_udp=N ipv6_other=N total=N".
world_leaks() {
  local v ipt kind n total=0 out=""
  for v in 4 6; do
    if [ $v = 4 ]; then ipt=iptables; else ipt=ip6tables; fi
    for kind in dns tcp udp other; do
      n=$(world_in internet $ipt -L VESKLEAK -v -x -n | awk -v c="/* leak-$kind */" 'index($0, c) {s += $1} END {print s + 0}')
      out+="ipv${v}_$kind=$n "
      total=$((total + n))
    done
  done
  echo "${out}total=$total"
}
# world_leaks_reset: the meter back to zero.
world_leaks_reset() {
  world_in internet iptables -Z VESKLEAK && world_in internet ip6tables -Z VESKLEAK
}

# Starts a daemon in a namespace, its output in LOGFILE; its pid in WORLD_LAST_PID.
world_daemon() {  # world_daemon NS LOGFILE CMD...
  local ns=$1 log=$2
  shift 2
  if [ "$ns" = client ]; then "$@" >"$log" 2>&1 & else nsenter -t "${WORLD_NS[$ns]}" -n -- "$@" >"$log" 2>&1 & fi
  WORLD_LAST_PID=$!
}

world_wait_file() {  # world_wait_file FILE PATTERN PID
  local i
  for i in $(seq 1 100); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    kill -0 "$3" 2>/dev/null || break
    sleep 0.05
  done
  world_log "$(basename "$1" .log) did not start:"
  cat "$1" >&2
  return 1
}

world_services() {
  local trace=$WORLD_BUILD/tests/fakes/trace/vesk-fake-trace h names=() dnsnames=()
  for h in "${WORLD_TRACE_HOSTS[@]}" "${WORLD_SITE_HOSTS[@]}"; do
    names+=(--name "$h")
    dnsnames+=("$h=$WORLD_TRACE_IP" "$h=$WORLD_TRACE_IP6")
  done
  mkdir -p "$WORLD_DIR/trace"
  # Over both families, by name (the DNS server answers A and AAAA) and by
  # address: what leaves the client over IPv6 is seen there like IPv4. Each
  # side's IPv6 range has its country.
  world_daemon internet "$WORLD_DIR/trace.log" "$trace" --listen "$WORLD_TRACE_IP:443" \
    --listen "[$WORLD_TRACE_IP6]:443" --dir "$WORLD_DIR/trace" "${names[@]}" --ip "$WORLD_TRACE_IP6" \
    --loc "$WORLD_CLIENT_IP=RU" --loc "$WORLD_DE_IP=DE" --loc "$WORLD_NL_IP=NL" \
    --loc 2001:db8:c::/64=RU --loc 2001:db8:de::/64=DE --loc 2001:db8:ee::/64=NL \
    --default-loc ZZ --switches "$WORLD_DIR/trace-switches"
  WORLD_DAEMONS+=("$WORLD_LAST_PID")
  world_wait_file "$WORLD_DIR/trace.log" ready "$WORLD_LAST_PID" || return 1
  : >"$WORLD_DIR/dns-queries.log"
  : >"$WORLD_DIR/udp-sink.log"
  chmod 0644 "$WORLD_DIR/dns-queries.log" "$WORLD_DIR/udp-sink.log"
  world_daemon internet "$WORLD_DIR/dns.log" /usr/bin/python3 "$WORLD_E2E/world_dns.py" \
    --listen "$WORLD_DNS_IP" --listen "$WORLD_DNS_IP6" --log "$WORLD_DIR/dns-queries.log" \
    --aaaa-file "$WORLD_DIR/dns-aaaa" \
    --sink "$WORLD_TRACE_IP:$WORLD_SINK_PORT" --sink "[$WORLD_TRACE_IP6]:$WORLD_SINK_PORT" --sink-log "$WORLD_DIR/udp-sink.log" \
    "${dnsnames[@]}" "$WORLD_DE_HOST=$WORLD_DE_IP" "$WORLD_NL_HOST=$WORLD_NL_IP" \
    "$WORLD_DE_HOST=$WORLD_DE_IP6" "$WORLD_NL_HOST=$WORLD_NL_IP6"
  WORLD_DAEMONS+=("$WORLD_LAST_PID")
  world_wait_file "$WORLD_DIR/dns.log" ready "$WORLD_LAST_PID" || return 1
  world_server_start de && world_server_start nl
}

# world_server_start de|nl / world_server_stop de|nl: the proxy server of that
# country, listening on both families and going out over either. It resolves
# names through the world's DNS server, from its own address.
world_server_start() {
  local c=$1 ip ip6
  world_refresh
  [ -z "${WORLD_SERVER[$c]:-}" ] || return 0
  ip=$(world_server_ip "$c") || return 1
  ip6=$(world_server_ip6 "$c") || return 1
  world_daemon "server-$c" "$WORLD_DIR/ss-$c.log" /usr/bin/ss-server -s "$ip" -s "$ip6" -p "$WORLD_SS_PORT" \
    -k "$(world_server_password "$c")" -m chacha20-ietf-poly1305 -u -d "$WORLD_DNS_IP" -t 60
  WORLD_SERVER[$c]=$WORLD_LAST_PID
  world_save
  local i
  for i in $(seq 1 100); do
    world_in "server-$c" ss -ltn "sport = :$WORLD_SS_PORT" 2>/dev/null | grep -q LISTEN && return 0
    kill -0 "$WORLD_LAST_PID" 2>/dev/null || break
    sleep 0.05
  done
  world_log "ss-server $c did not start:"
  cat "$WORLD_DIR/ss-$c.log" >&2
  return 1
}

world_server_stop() {
  local c=$1 pid
  world_refresh
  pid=${WORLD_SERVER[$c]:-}
  [ -n "$pid" ] || return 0
  world_stop_pid "$pid"
  unset "WORLD_SERVER[$c]"
  world_save
}

world_server_ip() {
  case $1 in
    de) echo "$WORLD_DE_IP" ;;
    nl) echo "$WORLD_NL_IP" ;;
    *) world_log "no server $1"; return 1 ;;
  esac
}
world_server_ip6() {
  case $1 in
    de) echo "$WORLD_DE_IP6" ;;
    nl) echo "$WORLD_NL_IP6" ;;
    *) world_log "no server $1"; return 1 ;;
  esac
}
world_server_host() {
  case $1 in
    de) echo "$WORLD_DE_HOST" ;;
    nl) echo "$WORLD_NL_HOST" ;;
    *) world_log "no server $1"; return 1 ;;
  esac
}
world_server_password() { echo "world-$1-secret"; }

# world_profile de|nl: the server's profile as the desktop application sends it
# in "connect" ("config"): a subscription entry in the Xray format, the server
# by host name, private addresses direct, its DNS through the proxy to the
# public resolver.
world_profile() {
  local c=$1 host flag
  host=$(world_server_host "$c") || return 1
  case $c in de) flag="🇩🇪" ;; nl) flag="🇳🇱" ;; esac
  cat <<EOF
{"remarks":"$flag World $c","outbounds":[{"tag":"proxy","protocol":"shadowsocks","settings":{"servers":[{"address":"$host","port":$WORLD_SS_PORT,"method":"chacha20-ietf-poly1305","password":"$(world_server_password "$c")"}]}},{"tag":"direct","protocol":"freedom"}],"routing":{"rules":[{"type":"field","ip":["geoip:private"],"outboundTag":"direct"}]},"dns":{"servers":["$WORLD_PUBLIC_RESOLVER"]}}
EOF
}

# The test CA trusted inside the sandbox only, the sandbox's resolver pointed at
# the world's DNS server, the fake scutil in place of /usr/sbin/scutil: private
# files bind-mounted over the system's, in the sandbox's own mount namespace.
world_system() {
  local ca=/etc/ssl/certs/ca-certificates.crt
  mkdir -p "$WORLD_DIR/etc" "$WORLD_DIR/sbin"
  cp "$WORLD_DIR/trace/ca.pem" "$WORLD_DIR/etc/ca-certificates.crt"
  chmod 0644 "$WORLD_DIR/etc/ca-certificates.crt"
  printf 'nameserver %s\n' "$WORLD_DNS_IP" >"$WORLD_DIR/etc/resolv.conf"
  cp "$WORLD_DIR/etc/resolv.conf" "$WORLD_DIR/etc/resolv.conf.base"
  chmod 0644 "$WORLD_DIR/etc/resolv.conf" "$WORLD_DIR/etc/resolv.conf.base"
  mount --bind "$WORLD_DIR/etc/ca-certificates.crt" "$ca" && WORLD_MOUNTS+=("$ca") || return 1
  mount --bind "$WORLD_DIR/etc/resolv.conf" /etc/resolv.conf && WORLD_MOUNTS+=(/etc/resolv.conf) || return 1
  # /usr/sbin gains scutil through a read-only overlay; every real tool stays.
  cp "$WORLD_BUILD/tests/fakes/scutil/vesk-fake-scutil" "$WORLD_DIR/sbin/scutil"
  # The health diagnostics read the adapter's counters with netstat.
  cp "$WORLD_BUILD/tests/fakes/netstat/vesk-fake-netstat" "$WORLD_DIR/sbin/netstat"
  mount -t overlay overlay -o "lowerdir=$WORLD_DIR/sbin:/usr/sbin" /usr/sbin && WORLD_MOUNTS+=(/usr/sbin) || return 1
  # The fake scutil rewrites the resolver while a lease holds the system DNS.
  mkdir -p "$WORLD_SCUTIL_DIR"
  echo /etc/resolv.conf >"$WORLD_SCUTIL_DIR/resolv-target"
  cp "$WORLD_DIR/etc/resolv.conf.base" "$WORLD_SCUTIL_DIR/resolv-base"
}

# The core directory: Debian's v2ray behind the core's program ("xray", whose
# process runs the core directory's own executable, as a real core's does), the
# fake sing-box.
world_cores() {
  local core=$WORLD_CORE_DIR
  mkdir -p "$core"
  install -m 0755 "$WORLD_BUILD/tests/fakes/core-wrapper/vesk-xray-holder" "$core/xray" || return 1
  install -m 0755 "$WORLD_BUILD/tests/fakes/sing-box/vesk-fake-sing-box" "$core/sing-box"
  install -m 0755 "$WORLD_BUILD/tests/fakes/sing-box/vesk-fake-sing-box-watch" "$core/sing-box-watch"
  # Geo data that knows the world's own addresses: "geoip:ru" is the client's.
  /usr/bin/python3 "$WORLD_SRC/tests/fakes/core-wrapper/geodata.py" "$core" \
    "RU=$WORLD_CLIENT_IP/24,$WORLD_CLIENT_IP6/64" "DE=$WORLD_DE_IP/26,$WORLD_DE_IP6/64" "NL=$WORLD_NL_IP/26,$WORLD_NL_IP6/64" || return 1
  world_singbox_switches '{}'
  world_core_switches '{}'
}

# world_singbox_switches JSON: the fake sing-box's switches (see its source),
# with its journal in the world's directory.
world_singbox_switches() {
  local j
  j=$(/usr/bin/python3 -c 'import json,sys; d=json.loads(sys.argv[1]); d.setdefault("journal", sys.argv[2]); print(json.dumps(d))' \
    "$1" "$WORLD_DIR/sing-box.journal") || return 1
  printf '%s\n' "$j" >"$WORLD_CORE_DIR/sing-box.fake.json"
}

# world_start_singbox CONFIG: the fake sing-box started as the service starts it
# (from the core directory, a clean environment, the configuration on stdin);
# returns once its journal says its adapter is up. Its PID is WORLD_SINGBOX_PID.
world_start_singbox() {
  (cd "$WORLD_CORE_DIR" && exec env -i PATH=/usr/bin:/bin:/usr/sbin:/sbin LANG=C HOME=/var/empty TMPDIR=/private/tmp \
    "$WORLD_CORE_DIR/sing-box" run -c stdin --disable-color <"$1" >>"$WORLD_DIR/sing-box.log" 2>&1) &
  WORLD_SINGBOX_PID=$!
  for _ in $(seq 1 200); do
    grep -q "\"event\":\"up\".*\"pid\":$WORLD_SINGBOX_PID[,}]" "$WORLD_SINGBOX_JOURNAL" 2>/dev/null && return 0
    kill -0 "$WORLD_SINGBOX_PID" 2>/dev/null || break
    sleep 0.05
  done
  echo "FAIL the fake sing-box did not come up"
  cat "$WORLD_DIR/sing-box.log"
  return 1
}
# world_stop_singbox SIGNAL: sends it to that fake and waits for its end.
world_stop_singbox() { kill "-$1" "$WORLD_SINGBOX_PID"; wait "$WORLD_SINGBOX_PID" 2>/dev/null; }

# world_leftovers_settled: world_leftovers less the cores' processes, once a
# killed fake sing-box's watcher had up to 5 s to remove its rules.
world_leftovers_settled() {
  local left
  for _ in $(seq 1 50); do
    left=$(world_leftovers | grep -vE "^process .* (xray|v2ray)$")
    [ -z "$left" ] && break
    sleep 0.1
  done
  echo "$left"
}

# world_kill_singbox_watcher: SIGKILL to the fake sing-box's watcher, so that a
# SIGKILL of the fake then leaves its rules behind (what "sing-box cleanup" and
# the next start of the adapter remove).
world_kill_singbox_watcher() {
  local p
  for p in /proc/[0-9]*; do
    [ "$(cat "$p/comm" 2>/dev/null)" = sing-box-watch ] && kill -KILL "${p#/proc/}" 2>/dev/null
  done
  return 0
}

# world_core_switches JSON: the core wrapper's switches ("exit_code", "hang";
# see tests/fakes/core-wrapper/holder.cpp); '{}' for the real core.
world_core_switches() { printf '%s\n' "$1" >"$WORLD_CORE_DIR/xray.fake.json"; }

# world_scutil_switches [WORD...]: the fake scutil's switches ("refuse-resolver",
# "exit-early", "ignore-quit", "hang-show", ...); none for its ordinary behaviour.
world_scutil_switches() { printf '%s\n' "$@" >"$WORLD_SCUTIL_DIR/switches"; }

# world_client_offline / world_client_online: the client loses its default
# routes (no internet, en0 stays up) / gets them back.
world_client_offline() {
  ip route del default 2>/dev/null
  ip -6 route del default 2>/dev/null
  return 0
}
world_client_online() {
  world_client_resolver "$WORLD_DNS_IP" &&
    ip route replace default via "$WORLD_CLIENT_GW" dev "$WORLD_IFACE" &&
    ip -6 route replace default via "$WORLD_CLIENT_GW6" dev "$WORLD_IFACE"
}
# world_client_ipv6_only: the client has no IPv4 route out and its resolver is
# the DNS server's IPv6 address, as on a network without IPv4 (world_client_online
# undoes it). Only while no resolver entry holds the system DNS.
world_client_ipv6_only() {
  ip route del default 2>/dev/null
  ip -6 route replace default via "$WORLD_CLIENT_GW6" dev "$WORLD_IFACE" &&
    world_client_resolver "$WORLD_DNS_IP6"
}
# The sandbox's resolver when no resolver entry holds it, and the one the fake
# scutil goes back to.
# While a lease's entry holds the system resolver only the base changes, as a
# network change under a Mac's VPN leaves the VPN's resolver first; the file
# follows the base only when it showed the old base.
world_client_resolver() {
  local old
  old=$(cat "$WORLD_SCUTIL_DIR/resolv-base" 2>/dev/null)
  printf 'nameserver %s\n' "$1" >"$WORLD_SCUTIL_DIR/resolv-base.tmp" &&
    mv "$WORLD_SCUTIL_DIR/resolv-base.tmp" "$WORLD_SCUTIL_DIR/resolv-base" || return 1
  if [ "$(cat /etc/resolv.conf)" = "$old" ]; then
    cat "$WORLD_SCUTIL_DIR/resolv-base" >/etc/resolv.conf
  fi
}

# world_trace_fails [FAMILY MODE]...: the trace endpoint's listeners of that
# address family (4 or 6) fail: MODE "status:503" (or another status), "reset"
# or "hang"; the other family answers as usual. Without arguments both answer.
# Returns once the endpoint has taken it up.
world_trace_fails() {
  local text="" i
  while [ $# -ge 2 ]; do text+="$1 $2"$'\n'; shift 2; done
  printf '%s' "$text" >"$WORLD_DIR/trace-switches"
  for i in $(seq 1 100); do
    [ "$(cat "$WORLD_DIR/trace-switches.applied" 2>/dev/null)" = "$(cat "$WORLD_DIR/trace-switches")" ] && return 0
    sleep 0.02
  done
  world_log "the trace endpoint did not take up its switches"
  return 1
}

# world_dns_aaaa [ADDRESS]: every AAAA answer of the DNS server is that address
# (e.g. $WORLD_NOWHERE_IP6 or $WORLD_SILENT_IP6); without one, the real answers.
world_dns_aaaa() { printf '%s\n' "${1:-}" >"$WORLD_DIR/dns-aaaa"; }

world_profiles() {
  local c
  for c in de nl; do world_profile "$c" >"$WORLD_DIR/profile-$c.json" || return 1; done
  chmod 0644 "$WORLD_DIR"/profile-*.json
}

# world_up BUILD_DIR: lays the world out; on failure it takes down what it made.
world_up() {
  WORLD_BUILD=$(cd "$1" && pwd) || return 1
  WORLD_E2E=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  WORLD_SRC=$(cd "$WORLD_E2E/../.." && pwd)
  mkdir -p "$WORLD_DIR"
  chmod 0755 "$WORLD_DIR"
  if world_layout && world_services && world_system && world_cores && world_profiles; then
    world_save
    world_env
    return 0
  fi
  world_log "world_up failed"
  world_down
  return 1
}

# The state of a running world, for world_attach.
world_save() {
  [ -n "$WORLD_BUILD" ] || return 0
  # Global declarations, so that sourcing them in a function sets the globals.
  declare -p WORLD_NS WORLD_SERVER WORLD_DAEMONS WORLD_MOUNTS WORLD_BUILD WORLD_E2E WORLD_SRC |
    sed -e 's/^declare -- /declare -g /;t' -e 's/^declare -\([a-zA-Z]*\) /declare -g\1 /' \
      >"$WORLD_DIR/state.sh.tmp" && mv "$WORLD_DIR/state.sh.tmp" "$WORLD_DIR/state.sh"
}
# Another program may have changed the world: take up its latest state.
world_refresh() { [ -r "$WORLD_DIR/state.sh" ] && source "$WORLD_DIR/state.sh"; return 0; }
# world_attach: takes up the state of the world running in this sandbox.
world_attach() {
  [ -r "$WORLD_DIR/state.sh" ] || { world_log "no world is running"; return 1; }
  # shellcheck disable=SC1091
  source "$WORLD_DIR/state.sh"
}

# The world as environment variables, for programs run inside it.
world_env() {
  export WORLD_DIR WORLD_CORE_DIR WORLD_IFACE WORLD_CLIENT_IP WORLD_CLIENT_IP6 WORLD_DE_IP WORLD_NL_IP WORLD_DE_IP6 WORLD_NL_IP6 \
    WORLD_DE_HOST WORLD_NL_HOST WORLD_DNS_IP WORLD_DNS_IP6 WORLD_NOWHERE_IP6 WORLD_SILENT_IP6 WORLD_TRACE_IP WORLD_OWNER_UID WORLD_OTHER_UID WORLD_SCUTIL_DIR
  export WORLD_PROFILE_DE=$WORLD_DIR/profile-de.json WORLD_PROFILE_NL=$WORLD_DIR/profile-nl.json
  export WORLD_CA=$WORLD_DIR/etc/ca-certificates.crt WORLD_DNS_LOG=$WORLD_DIR/dns-queries.log
  export WORLD_TRACE_IP6 WORLD_TRACE_URL6="https://[$WORLD_TRACE_IP6]/cdn-cgi/trace"
  export WORLD_SINGBOX_SWITCHES=$WORLD_CORE_DIR/sing-box.fake.json WORLD_SINGBOX_JOURNAL=$WORLD_DIR/sing-box.journal
  export WORLD_TRACE_URL="https://${WORLD_TRACE_HOSTS[0]}/cdn-cgi/trace"
  export WORLD_NS_INTERNET=${WORLD_NS[internet]} WORLD_NS_DE=${WORLD_NS[server-de]} WORLD_NS_NL=${WORLD_NS[server-nl]}
  export WORLD_SH=$WORLD_E2E/world.sh WORLD_BUILD_DIR=$WORLD_BUILD
}

world_stop_pid() {
  local p=$1 i
  kill -TERM "$p" 2>/dev/null || return 0
  for i in $(seq 1 40); do kill -0 "$p" 2>/dev/null || break; sleep 0.05; done
  kill -KILL "$p" 2>/dev/null
  wait "$p" 2>/dev/null
  return 0
}

# Processes of the world's fakes and cores still running in the sandbox (the
# adapter program, Xray cores, scutil sessions), one "PID NAME" line each.
world_processes() {
  local p comm
  for p in /proc/[0-9]*; do
    comm=$(cat "$p/comm" 2>/dev/null) || continue
    case $comm in
      sing-box | v2ray | xray | scutil) echo "${p#/proc/} $comm" ;;
    esac
  done
}

# world_leftovers: any adapter, redirect rule, program rule, routing rule,
# resolver entry or resolver change, or process of the world's fakes and cores left in the
# client namespace; empty when clean.
world_leftovers() {
  local ns
  if [ -n "$WORLD_BUILD" ]; then  # the resolver and the store exist while the world is up
    ns=$(world_resolver)
    [ "$ns" = "$WORLD_DNS_IP" ] || echo "resolver $ns"
    printf 'list\nquit\n' | /usr/sbin/scutil 2>/dev/null | awk '/VESK-DNS/ {print "dns-entry " $NF}'
  fi

  ip -o link show 2>/dev/null | awk -F': ' '$2 ~ /^utun/ {print "adapter " $2}'
  { ip -4 rule show; ip -6 rule show; } 2>/dev/null | grep -E '^(9000|9001):' | sed 's/^/rule /'
  iptables -t nat -S 2>/dev/null | grep -i vesksb | sed 's/^/iptables /'
  ip6tables -t nat -S 2>/dev/null | grep -i vesksb | sed 's/^/ip6tables /'
  local t
  for t in mangle filter; do  # the program rules
    iptables -t "$t" -S 2>/dev/null | grep -i vesksb | sed "s/^/iptables -t $t /"
    ip6tables -t "$t" -S 2>/dev/null | grep -i vesksb | sed "s/^/ip6tables -t $t /"
  done
  world_processes | sed 's/^/process /'
  return 0
}

# world_down: stops everything world_up started and removes what the fakes left.
world_down() {
  local p m i c
  [ -n "$WORLD_BUILD" ] || return 0
  # Servers may have been restarted by other programs: take up the latest state.
  [ -r "$WORLD_DIR/state.sh" ] && world_attach
  for p in $(world_processes | awk '{print $1}'); do kill -TERM "$p" 2>/dev/null; done
  for c in "${!WORLD_SERVER[@]}"; do world_server_stop "$c"; done
  for p in "${WORLD_DAEMONS[@]}"; do world_stop_pid "$p"; done
  WORLD_DAEMONS=()
  for p in $(world_processes | awk '{print $1}'); do kill -KILL "$p" 2>/dev/null; done
  [ -x "$WORLD_CORE_DIR/sing-box" ] && "$WORLD_CORE_DIR/sing-box" cleanup >/dev/null 2>&1
  for ((i = ${#WORLD_MOUNTS[@]} - 1; i >= 0; i--)); do umount "${WORLD_MOUNTS[$i]}" 2>/dev/null; done
  WORLD_MOUNTS=()
  for m in "${!WORLD_NS[@]}"; do world_stop_pid "${WORLD_NS[$m]}"; done
  WORLD_NS=()
  ip link del "$WORLD_IFACE" 2>/dev/null
  rm -f "$WORLD_DIR/state.sh"
  WORLD_BUILD=""
  return 0
}

# world_trace_as UID [CURL-ARGS...]: an ordinary curl by a process of that user
# to the trace endpoint by host name, over IPv4 (the name has both families);
# prints "ip=ADDR loc=CC" (nothing on failure, curl's message in
# $WORLD_DIR/curl.err). world_trace6_as: the same over IPv6.
world_trace_as() {
  local uid=$1
  shift
  world_trace_url_as "$uid" "$WORLD_TRACE_URL" -4 "$@"
}
world_trace6_as() {
  local uid=$1
  shift
  world_trace_url_as "$uid" "$WORLD_TRACE_URL" -6 "$@"
}
# world_trace_url_as UID URL [CURL-ARGS...]: the same for another trace URL.
world_trace_url_as() {
  local uid=$1 url=$2
  shift 2
  setpriv --reuid="$uid" --regid="$uid" --clear-groups -- \
    curl -sS --max-time 10 "$@" "$url" 2>"$WORLD_DIR/curl.err" |
    awk -F= '$1=="ip"{ip=$2} $1=="loc"{loc=$2} END{if (ip != "") print "ip=" ip " loc=" loc}'
}

# world_dns_log: who asked the world's DNS server what, "SOURCE TYPE NAME" per line.
world_dns_log() { cat "$WORLD_DIR/dns-queries.log"; }
world_dns_log_clear() { : >"$WORLD_DIR/dns-queries.log"; }

# world_udp_send UID TEXT: one UDP datagram from a process of that user to the
# internet's UDP sink; world_udp_seen TEXT tells (after a moment) whether it
# arrived there: prints the source address it came from, nothing otherwise.
world_udp_send() {
  setpriv --reuid="$1" --regid="$1" --clear-groups -- /usr/bin/python3 -c \
    'import socket,sys; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.sendto(sys.argv[1].encode(), (sys.argv[2], int(sys.argv[3])))' \
    "$2" "$WORLD_TRACE_IP" "$WORLD_SINK_PORT" 2>/dev/null
}
world_udp_seen() {
  local i
  for i in $(seq 1 10); do
    awk -v t="$1" '$2==t{print $1; found=1} END{exit !found}' "$WORLD_DIR/udp-sink.log" && return 0
    sleep 0.05
  done
  return 0
}

# world_resolver: the sandbox's current name server.
world_resolver() { awk '$1=="nameserver"{print $2; exit}' /etc/resolv.conf; }

# world_dns_query SERVER PORT NAME [tcp] [aaaa]: one A (or AAAA) query; prints
# the addresses of the answer, or "rcode=N" when it has none.
world_dns_query() { /usr/bin/python3 "$WORLD_E2E/world_dns.py" query "$@"; }

# Run as a program inside a sandbox with a running world: one helper.
#   bash world.sh server_stop de | trace_as 502 | dns_log | resolver | leftovers ...
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  if [ $# -lt 1 ] || ! declare -F "world_$1" >/dev/null; then
    echo "usage: world.sh HELPER [ARGS...]   (a world_* function, run in the sandbox's running world)" >&2
    exit 2
  fi
  world_attach || exit 1
  WORLD_E2E=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  "world_$@"
fi

# world_program_copies: the same client programs (curl, python3) at a path that a
# kill switch may list, WORLD_BLOCKED_DIR (inside /Applications/Blocked.app), and
# at another one, WORLD_OTHER_DIR: only the executable's path tells them apart.
world_program_copies() {
  WORLD_BLOCKED_DIR=/Applications/Blocked.app/Contents/MacOS WORLD_OTHER_DIR=/Applications/Other.app/Contents/MacOS
  mkdir -p "$WORLD_BLOCKED_DIR" "$WORLD_OTHER_DIR"
  local d
  for d in "$WORLD_BLOCKED_DIR" "$WORLD_OTHER_DIR"; do cp /usr/bin/curl "$d/curl" && cp /usr/bin/python3 "$d/python3"; done
}
# world_reach UID DIR: as UID, the programs in DIR fetch the trace by address (a
# lookup would be the adapter's) and send a datagram to the sink; prints
# "EXIT-IP/COUNTRY udp=SOURCE" (empty parts: nothing arrived). The sender waits
# a moment for an answer, as a client does: a program is judged by the process
# that holds the socket when its first packet is judged.
world_reach() {
  local t u
  t=$(setpriv --reuid="$1" --regid="$1" --clear-groups -- "$2/curl" -sS --max-time 4 \
    --resolve "${WORLD_TRACE_HOSTS[0]}:443:$WORLD_TRACE_IP" "$WORLD_TRACE_URL" 2>/dev/null |
    awk -F= '$1=="ip"{ip=$2} $1=="loc"{loc=$2} END{print ip "/" loc}')
  u="udp-$(basename "$(dirname "$(dirname "$2")")")-$RANDOM"
  setpriv --reuid="$1" --regid="$1" --clear-groups -- "$2/python3" -c \
    'import socket,sys; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.sendto(sys.argv[1].encode(), (sys.argv[2], int(sys.argv[3]))); s.settimeout(0.3)
try: s.recv(1)
except OSError: pass' \
    "$u" "$WORLD_TRACE_IP" "$WORLD_SINK_PORT" 2>/dev/null
  echo "$t udp=$(world_udp_seen "$u")"
}
