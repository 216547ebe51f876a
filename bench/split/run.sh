#!/usr/bin/env bash
# Split tunnelling in the test world, with the real service:
#  1. connect time with the largest lists a request may carry (30 direct programs
#     and 50 direct sites; longer lists are refused) against empty lists, ROUNDS
#     rounds alternating the two;
#  2. the adapter program's per-flow decision for a listed program: TCP connect
#     times of 100 connections from a copy of python3 inside a listed bundle while
#     connected (each first packet waits for the decision), against the same copy
#     with no adapter at all, and an unlisted copy while connected.
#   bench/split/run.sh BUILD_DIR [ROUNDS]   (default 10; root)
set -u
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib/world.sh"
bench_world_up "$0" "$@"
rounds=${2:-10}
sandbox_as "$SANDBOX_OWNER_UID" "$PY" "$here/lists.py" "$sock" "$WORLD_PROFILE_DE" "$rounds" || exit 1

world_program_copies
listed=/Applications/Bench.app/Contents/MacOS
mkdir -p "$listed" && cp /usr/bin/python3 "$listed/python3"
connects() {  # connects DIR: 100 connections to the trace endpoint from DIR's python3
  setpriv --reuid="$WORLD_OTHER_UID" --regid="$WORLD_OTHER_UID" --clear-groups -- \
    "$1/python3" -B "$here/connects.py" "$WORLD_TRACE_IP" 443 100
}
echo "connect() of a listed program, no adapter: $(connects "$listed")"
apps='["/Applications/Bench.app"'
for i in $(seq 1 29); do apps+=",\"/Applications/Bench $i.app\""; done
apps+=']'
req=$(printf '{"id":1,"cmd":"connect","config":%s,"profile":"bench","directApps":%s,"directDomains":[]}' \
  "$(cat "$WORLD_PROFILE_DE")" "$apps")
sandbox_as "$SANDBOX_OWNER_UID" "$PY" "$e2e/client.py" "$sock" "$req" >/dev/null
for _ in $(seq 1 300); do
  sandbox_as "$SANDBOX_OWNER_UID" "$PY" "$e2e/client.py" "$sock" '{"id":2,"cmd":"status"}' | grep -q '"status":"connected"' && break
  sleep 0.2
done
echo "connect() of a listed program (first of 30), connected: $(connects "$listed")"
echo "connect() of an unlisted program, connected (to the adapter's own listener): $(connects "$WORLD_OTHER_DIR")"
sandbox_as "$SANDBOX_OWNER_UID" "$PY" "$e2e/client.py" "$sock" '{"id":3,"cmd":"disconnect"}' >/dev/null
