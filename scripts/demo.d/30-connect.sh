#!/usr/bin/env bash
# A real connection in the test world: the service in its Mac-like sandbox, a
# small internet of network namespaces with two proxy servers (Germany and the
# Netherlands), an HTTPS trace endpoint that tells each caller its address and
# country, and a DNS server that logs who asks. Never fails the demo.
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-build}" && pwd)
bin="$build/src/service/vesk-service"
if [ "${VESK_SANDBOX:-}" != 1 ]; then
  [ "$(id -u)" = 0 ] || { echo "(connection demo skipped: needs root for its sandbox)"; exit 0; }
fi
source "$root/tests/e2e/sandbox.sh"
source "$root/tests/e2e/world.sh"
sandbox_enter "$0" "$@"
ctl() { sandbox_as "$SANDBOX_OWNER_UID" "$bin" ctl "$@"; echo "(ctl $1: exit status $?)"; }
seen() {  # what the trace endpoint saw of an ordinary program (uid 502), over IPv4 and IPv6
  local t t6
  t=$(world_trace_as "$SANDBOX_OTHER_UID")
  t6=$(world_trace_url_as "$SANDBOX_OTHER_UID" "$WORLD_TRACE_URL6" --max-time 5)
  echo "   the trace endpoint saw over IPv4: ${t:-nothing (request failed)}"
  echo "   and over IPv6 (by address):     ${t6:-nothing (request failed)}"
}

echo "== the world, dual-stack: client $WORLD_CLIENT_IP and $WORLD_CLIENT_IP6 (Russia), server-de $WORLD_DE_IP and $WORLD_DE_IP6, server-nl $WORLD_NL_IP and $WORLD_NL_IP6"
world_up "$build" || { echo "(the world did not come up)"; exit 0; }
sandbox_start_service "$bin" || { echo "service did not start:"; cat /private/tmp/service.stderr; exit 0; }
echo "== without the tunnel, a program on the client reaches the internet directly"
seen
echo "   the system resolver is $(world_resolver), the world's DNS server"
echo "== ctl connect: the profile of server-de; the state lines as they arrive"
ctl connect "$WORLD_PROFILE_DE"
echo "== with the tunnel up, the same program leaves through server-de over both families, and so do its name lookups (A and AAAA)"
world_dns_log_clear
seen
echo "   the DNS server saw these lookups (source, type, name):"
world_dns_log | sed 's/^/     /'
echo "   the system resolver is now $(world_resolver), the adapter's DNS"
echo "== ctl status"
ctl status
echo "== ctl disconnect: \"idle\" comes only once the adapter and its programs are gone"
ctl disconnect
seen
echo "   the system resolver is back to $(world_resolver)"
left=$(world_leftovers)
echo "   left behind: ${left:-nothing}"
echo "== the service log of this connection"
grep -E 'попытка|cleanup' "$SANDBOX_SERVICE_LOG" | sed 's/^/   /'
kill -TERM "$SERVICE_PID"; wait "$SERVICE_PID"
