#!/usr/bin/env bash
# The service for one owner in the sandbox: start-up, a client's first state,
# hello, status and diagnostics, a refused stranger, an orderly stop.
root=$(cd "$(dirname "$0")/../.." && pwd)
bin="$1/src/service/vesk-service"
if [ "${VESK_SANDBOX:-}" != 1 ]; then
  [ "$(id -u)" = 0 ] || { echo "(service demo skipped: needs root for its sandbox)"; exit 0; }
fi
source "$root/tests/e2e/sandbox.sh"
sandbox_enter "$0" "$@"
SOCK=/var/run/vesk/$SANDBOX_OWNER_UID.sock
client() { sandbox_as "$SANDBOX_OWNER_UID" "$PY" "$root/tests/e2e/client.py" "$SOCK" "$@"; }

echo "== service for owner uid $SANDBOX_OWNER_UID in a sandbox laid out like a Mac"
ip tuntap add utun200 mode tun
sandbox_start_service "$bin" || { echo "service did not start:"; cat /private/tmp/service.stderr; exit 0; }
ls -l "$SOCK"
echo "== the owner connects: first line is the current state, then hello and status"
client '{"id":1,"cmd":"hello"}' '{"id":2,"cmd":"status"}'
echo "== vesk-service ctl, as the owner: status, diagnostics, disconnect"
ctl() { sandbox_as "$SANDBOX_OWNER_UID" "$bin" ctl "$@"; echo "(ctl $1: exit status $?)"; }
ctl status
ctl diagnostics
ctl disconnect
echo "== a malformed line and an unknown command"
client 'not json' '{"id":4,"cmd":"watch"}'
echo "== root (not the owner) is refused"
"$PY" "$root/tests/e2e/client.py" "$SOCK" --eof
echo "== SIGTERM: orderly stop"
kill -TERM "$SERVICE_PID"; wait "$SERVICE_PID"; echo "exit status: $?"
echo "== service log"
cat "$SANDBOX_SERVICE_LOG"
