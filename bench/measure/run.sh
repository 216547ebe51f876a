#!/usr/bin/env bash
# A server measurement's duration through the real service in the test world:
# RUNS (default 10) measurements of server-nl, p50 of the wall time from
# "measure-start" to the final "measure-status" and of the job's own probe time.
#   bench/measure/run.sh BUILD_DIR [RUNS]
set -u
here=$(cd "$(dirname "$0")" && pwd)
e2e=$(cd "$here/../../tests/e2e" && pwd)
source "$e2e/sandbox.sh"
source "$e2e/world.sh"
sandbox_enter "$0" "$@"
BUILD=$(cd "$1" && pwd)
RUNS=${2:-10}
world_up "$BUILD" || { echo "the world did not come up"; exit 1; }
sandbox_start_service "$BUILD/src/service/vesk-service" || {
  echo "service did not start"
  cat /private/tmp/service.stderr
  exit 1
}
sandbox_as "$SANDBOX_OWNER_UID" "$PY" "$here/measure_bench.py" "/var/run/vesk/$SANDBOX_OWNER_UID.sock" \
  "$WORLD_PROFILE_NL" "$RUNS" NL
