#!/usr/bin/env bash
# Control channel figures for the real service in the sandbox: start-up time to the
# first accepted client, idle resident memory, and "status" round trips with 1 and
# 8 concurrent clients. Usage: bench/ipc/run.sh BUILD_DIR [REQUESTS_PER_CLIENT]
set -u
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/tests/e2e/sandbox.sh"
sandbox_enter "$0" "$@"
build=$(cd "$1" && pwd)
n=${2:-20000}
bin="$build/src/service/vesk-service"
SOCK=/var/run/vesk/$SANDBOX_OWNER_UID.sock

t0=$(date +%s%N)
"$bin" macos-service --owner-uid "$SANDBOX_OWNER_UID" 2>/dev/null &
SERVICE_PID=$!
SANDBOX_PIDS+=("$SERVICE_PID")
until sandbox_as "$SANDBOX_OWNER_UID" "$PY" -c "
import socket,sys
s=socket.socket(socket.AF_UNIX); s.connect('$SOCK'); s.makefile().readline()" 2>/dev/null; do sleep 0.001; done
t1=$(date +%s%N)
echo "startup_to_first_client_ms=$(( (t1 - t0) / 1000000 ))  (includes one python client start, ~20 ms)"
sleep 0.5
echo "idle_rss_kib=$(awk '/VmRSS/ {print $2}' /proc/$SERVICE_PID/status)"
for c in 1 8; do
  sandbox_as "$SANDBOX_OWNER_UID" "$build/bench/ipc/ipc_load" "$SOCK" "$c" "$n"
done
echo "rss_after_load_kib=$(awk '/VmRSS/ {print $2}' /proc/$SERVICE_PID/status)"
