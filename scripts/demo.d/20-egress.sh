#!/usr/bin/env bash
# Egress: in a network namespace laid out like a Mac with the tunnel up (two
# Ethernet-like adapters with scoped default routes, the tunnel holding the
# primary one), the physical egress interface the Xray core would be bound to,
# and the egress probe racing a local HTTPS trace endpoint. Never fails the demo.
build=${1:-build}
devtool="$build/src/devtool/vesk-devtool"
trace="$build/tests/fakes/trace/vesk-fake-trace"
if [ ! -x "$devtool" ] || [ ! -x "$trace" ]; then echo "== egress: not built yet"; exit 0; fi
if [ "$(id -u)" != 0 ]; then echo "(egress demo skipped: needs root for a network namespace)"; exit 0; fi
ns="vesk-demo-egress-$$"
tmp=$(mktemp -d)
tracepid=""
cleanup() {
  [ -n "$tracepid" ] && kill "$tracepid" 2>/dev/null && wait "$tracepid" 2>/dev/null
  # Whatever else still runs in the namespace was started by this step.
  for pid in $(ip netns pids "$ns" 2>/dev/null); do kill "$pid" 2>/dev/null; done
  ip netns del "$ns" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
run() { ip netns exec "$ns" "$@"; }
{
  ip netns add "$ns" && run ip link set lo up &&
  run ip tuntap add en0 mode tap && run ip tuntap add en1 mode tap && run ip tuntap add utun200 mode tun &&
  run ip addr add 10.9.0.2/24 dev en0 && run ip addr add 10.8.0.2/24 dev en1 &&
  run ip addr add 172.19.0.1/30 dev utun200 &&
  run ip link set en0 up && run ip link set en1 up && run ip link set utun200 up &&
  run ip route add default via 10.9.0.1 dev en0 metric 100 &&
  run ip route add default via 10.8.0.1 dev en1 metric 200 &&
  run ip route add default dev utun200 metric 50
} >/dev/null 2>&1 || { echo "== egress: cannot build the demo namespace"; exit 0; }
echo "== egress: routing records, candidates and the interface the Xray core binds to"
run "$devtool" routes | sed 's/^/   /'
echo "== egress: bind-egress on a configuration with a proxy, a direct and a blackhole outbound"
echo '{"outbounds":[{"tag":"proxy","protocol":"vless"},{"tag":"direct","protocol":"freedom"},{"tag":"block","protocol":"blackhole"}]}' \
  | run "$devtool" bind-egress en0 | sed 's/^/   /'
# Started by ip itself, not through run(): a function in the background is a
# subshell, and $! would be that subshell instead of the endpoint (ip netns exec
# replaces itself with the endpoint).
ip netns exec "$ns" "$trace" --listen 127.0.0.1:0 --dir "$tmp" --name localhost --loc 127.0.0.1=NL \
  >"$tmp/ready" 2>/dev/null &
tracepid=$!
for _ in $(seq 50); do grep -q ready "$tmp/ready" 2>/dev/null && break; sleep 0.1; done
port=$(awk '/ready/{print $2}' "$tmp/ready")
if [ -z "$port" ]; then echo "== egress: trace endpoint did not start"; exit 0; fi
echo "== egress: direct probe racing a local trace endpoint and a refused port"
run "$devtool" probe --ca "$tmp/ca.pem" "https://127.0.0.1:1/cdn-cgi/trace" "https://localhost:$port/cdn-cgi/trace" | sed 's/^/   /'
echo "== egress: an endpoint with an unknown certificate authority"
run "$devtool" probe "https://localhost:$port/cdn-cgi/trace" | sed 's/^/   /'
exit 0
