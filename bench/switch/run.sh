#!/usr/bin/env bash
# Fast server switches of the real service in the test world: N switches back
# and forth between server-de and server-nl (p50/p95 and their breakdown), and
# the longest interval a steady stream of DNS queries and new TCP connections
# through the tunnel went unanswered, during a switch and during a full reconnect.
#   bench/switch/run.sh BUILD_DIR [SWITCHES] [RECONNECTS] [families]   (default 20 and 6; root)
# With "families" the switches run in two rounds of each client in the same run,
# an IPv4-only client (no IPv6 default route) and the dual-stack one, half the
# switches (and no reconnects) per round, and the dual-stack switch time is
# given against IPv4-only.
set -u
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib/world.sh"
bench_world_up "$0" "$@"
switches=${2:-20}
reconnects=${3:-6}
stream_out=/private/tmp/stream.out
stream_stop=/private/tmp/stream.stop
rm -f "$stream_out" "$stream_stop"
# The stream starts once the first connection is up (switches.py waits a second
# after it); an ordinary program, not the core's user.
(
  for _ in $(seq 1 600); do grep -q 'быстрое\|подключение, профиль' "$SANDBOX_SERVICE_LOG" 2>/dev/null && break; sleep 0.1; done
  sandbox_as "$SANDBOX_OTHER_UID" "$PY" "$here/stream.py" "$stream_out" "$stream_stop" "$WORLD_CA" "$WORLD_TRACE_IP" 0.01
) &
streamer=$!
touch "$stream_out"; chmod 666 "$stream_out"
if [ "${4:-}" = families ]; then
  # A round begins unconnected, so that the client's routes change under no tunnel.
  disconnect() { sandbox_as "$SANDBOX_OWNER_UID" "$PY" "$e2e/client.py" "$sock" '{"id":1,"cmd":"disconnect"}' >/dev/null 2>&1; }
  status=0
  bench_families "fast switch p50" "  request to connected with the new exit" disconnect \
    sandbox_as "$SANDBOX_OWNER_UID" "$PY" "$here/switches.py" "$sock" "$WORLD_PROFILE_DE" "$WORLD_PROFILE_NL" \
    "$WORLD_DE_HOST" "$WORLD_NL_HOST" "$((switches / 2))" "$stream_out" 0 || status=1
else
  sandbox_as "$SANDBOX_OWNER_UID" "$PY" "$here/switches.py" "$sock" "$WORLD_PROFILE_DE" "$WORLD_PROFILE_NL" \
    "$WORLD_DE_HOST" "$WORLD_NL_HOST" "$switches" "$stream_out" "$reconnects"
  status=$?
fi
if [ $status != 0 ]; then
  kill -0 "$SERVICE_PID" 2>/dev/null && echo "service alive" || { wait "$SERVICE_PID"; echo "service ended: status $?"; }
  tail -5 /private/tmp/service.stderr
  tail -25 "$SANDBOX_SERVICE_LOG"
fi
touch "$stream_stop"
wait "$streamer"
echo "stream answers: dns $(grep -c '^dns' "$stream_out"), tcp $(grep -c '^tcp' "$stream_out")"
exit $status
