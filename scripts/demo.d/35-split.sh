#!/usr/bin/env bash
# Split tunnelling in the test world: connected to server-de with one program
# (a copy of curl inside /Applications/Direct.app) and one site (shop.world.test)
# excluded from the tunnel; what the trace endpoint saw of each, one line each,
# beside an ordinary program and site. Never fails the demo.
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-build}" && pwd)
bin="$build/src/service/vesk-service"
if [ "${VESK_SANDBOX:-}" != 1 ]; then
  [ "$(id -u)" = 0 ] || { echo "(split-tunnel demo skipped: needs root for its sandbox)"; exit 0; }
fi
source "$root/tests/e2e/sandbox.sh"
source "$root/tests/e2e/world.sh"
sandbox_enter "$0" "$@"
world_up "$build" || { echo "(the world did not come up)"; exit 0; }
sandbox_start_service "$bin" || { echo "service did not start:"; cat /private/tmp/service.stderr; exit 0; }
user=$SANDBOX_OTHER_UID
direct=/Applications/Direct.app/Contents/MacOS
mkdir -p "$direct" && cp /usr/bin/curl "$direct/curl"
seen() {  # seen CURL URL: what the trace endpoint saw of that program
  local t
  t=$(setpriv --reuid="$user" --regid="$user" --clear-groups -- "$1" -sS -4 --max-time 6 "$2" 2>/dev/null |
    awk -F= '$1=="ip"{ip=$2} $1=="loc"{loc=$2} END{if (ip != "") print "ip=" ip " loc=" loc}')
  case $t in
    "ip=$WORLD_CLIENT_IP "*) echo "$t   (direct, the client's own address)" ;;
    "ip=$WORLD_DE_IP "*) echo "$t   (through server-de)" ;;
    *) echo "${t:-nothing (request failed)}" ;;
  esac
}
site=${WORLD_SITE_HOSTS[0]}
echo "== connect to server-de, excluding /Applications/Direct.app and the site $site"
req=$(printf '{"id":1,"cmd":"connect","config":%s,"profile":"World de","directApps":["/Applications/Direct.app"],"directDomains":["%s"]}' \
  "$(cat "$WORLD_PROFILE_DE")" "$site")
sandbox_as "$SANDBOX_OWNER_UID" "$PY" "$root/tests/e2e/client.py" "/var/run/vesk/$SANDBOX_OWNER_UID.sock" "$req" | tail -1
for _ in $(seq 1 300); do
  sandbox_as "$SANDBOX_OWNER_UID" "$bin" ctl status 2>/dev/null | grep -q '"status":"connected"' && break
  sleep 0.2
done
echo "   an ordinary program, ordinary site:  $(seen /usr/bin/curl "$WORLD_TRACE_URL")"
echo "   the excluded program, ordinary site: $(seen "$direct/curl" "$WORLD_TRACE_URL")"
echo "   an ordinary program, excluded site:  $(seen /usr/bin/curl "https://$site/cdn-cgi/trace")"
sandbox_as "$SANDBOX_OWNER_UID" "$bin" ctl disconnect >/dev/null
kill -TERM "$SERVICE_PID"; wait "$SERVICE_PID"
