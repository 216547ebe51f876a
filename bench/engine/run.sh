#!/usr/bin/env bash
# Connect/disconnect cycles of the real service in the test world.
#   bench/engine/run.sh BUILD_DIR [CYCLES] [families]   (default 20; root)
# Then the core and the adapter program are started alone PEER_STARTS times
# (default 10), as the floor of the connect's core and tun stages.
# With "families" the cycles run in two rounds of each client in the same run,
# an IPv4-only client (no IPv6 default route) and the dual-stack one, half the
# cycles per round, and the dual-stack connect time is given against IPv4-only.
set -u
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib/world.sh"
bench_world_up "$0" "$@"
cycles=${2:-20}
fds_before=$(ls /proc/"$SERVICE_PID"/fd | wc -l)
if [ "${3:-}" = families ]; then
  status=0
  bench_families "connect p50" "connect to connected" : \
    sandbox_as "$SANDBOX_OWNER_UID" "$PY" "$here/cycles.py" "$sock" "$WORLD_PROFILE_DE" "$((cycles / 2))" "$SERVICE_PID" ||
    status=1
else
  sandbox_as "$SANDBOX_OWNER_UID" "$PY" "$here/cycles.py" "$sock" "$WORLD_PROFILE_DE" "$cycles" "$SERVICE_PID"
  status=$?
fi
echo "service descriptors: start $fds_before, end $(ls /proc/"$SERVICE_PID"/fd | wc -l)"
# The same run's floor under the core and tun stages: the world's programs alone.
"$PY" "$here/peers.py" "$WORLD_CORE_DIR" "$WORLD_SINGBOX_JOURNAL" "${PEER_STARTS:-10}" || status=1
echo "slowest log steps of the last cycle (ms since the connect line):"
"$PY" - "$SANDBOX_SERVICE_LOG" <<'PYEOF'
import re, sys, datetime
lines = open(sys.argv[1], encoding="utf-8", errors="replace").read().splitlines()
starts = [i for i, l in enumerate(lines) if "подключение, профиль" in l]
if starts:
    block = lines[starts[-1]:]
    def t(l):
        return datetime.datetime.strptime(l[:23], "%Y-%m-%d %H:%M:%S.%f")
    t0 = t(block[0])
    for l in block:
        print(f"  {(t(l) - t0).total_seconds() * 1000:7.0f}  {l[24:140]}")
PYEOF
exit $status
