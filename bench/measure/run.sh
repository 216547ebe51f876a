#!/usr/bin/env bash
# A server measurement's duration through the real service in the test world:
# RUNS (default 10) measurements of server-nl, p50 of the wall time from
# "measure-start" to the final "measure-status" and of the job's own probe time.
#   bench/measure/run.sh BUILD_DIR [RUNS]
set -u
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib/world.sh"
bench_world_up "$0" "$@"
RUNS=${2:-10}
sandbox_as "$SANDBOX_OWNER_UID" "$PY" "$here/measure_bench.py" "$sock" \
  "$WORLD_PROFILE_NL" "$RUNS" NL
