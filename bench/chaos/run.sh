#!/usr/bin/env bash
# The chaos driver: the real service in the test world, a seeded random
# sequence of control steps and faults, and after each step the invariants
# checked against the world (chaos.py says which). Exit status 0 only when no
# invariant was violated; a violation prints the seed, the step and the last
# steps, and the same --seed and --steps replay it.
#   bench/chaos/run.sh BUILD_DIR [--seed N] [--steps K] [--keep-going] [--minutes M] [--save DIR]
#   bench/chaos/run.sh BUILD_DIR [--seed N] --soak MINUTES
# Everything runs in the sandbox (tests/e2e/sandbox.sh): killed or not, its end
# takes the world, the service and every process the run started with it.
set -u
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib/world.sh"
bench_world_up "$0" "$@"
shift
# A blocker starts while no core runs: the fake adapter program is told the
# core's user (the service runs the core as the owner).
world_singbox_switches "{\"core_uid\":$WORLD_OWNER_UID}"
# The driver gives the client its routes back itself (the gateways).
export WORLD_CLIENT_GW WORLD_CLIENT_GW6
"$PY" "$here/chaos.py" --service-pid "$SERVICE_PID" --bin "$build/src/service/vesk-service" "$@"
status=$?
# A service the driver restarted is its child, not the sandbox's: stop it
# before the world goes (the sandbox's clean-up stops the first one).
if [ -r /private/tmp/chaos.service.pid ]; then
  p=$(cat /private/tmp/chaos.service.pid)
  kill -TERM "$p" 2>/dev/null
  for _ in $(seq 1 100); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$p" 2>/dev/null
fi
exit $status
