# What the drivers that measure the real service in the test world share
# (bench/engine, bench/measure, bench/supervision, bench/switch): the sandbox and
# the world of tests/e2e, brought up with a build's programs, and the service
# started in it. A driver begins
#   set -u
#   here=$(cd "$(dirname "$0")" && pwd)
#   source "$here/../lib/world.sh"
#   bench_world_up "$0" "$@"
# and has then `build` (the build directory), `sock` (the owner's socket) and
# SERVICE_PID; `e2e` is the folder of the test world's scripts.
e2e=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../tests/e2e" && pwd)
source "$e2e/sandbox.sh"
source "$e2e/world.sh"

# bench_world_up SCRIPT BUILD_DIR [ARG...]: the script re-runs itself inside the
# sandbox; there the world and the service come up, or the driver ends.
bench_world_up() {
  sandbox_enter "$@"
  build=$(cd "$2" && pwd)
  world_up "$build" || { echo "the world did not come up"; exit 1; }
  sandbox_start_service "$build/src/service/vesk-service" || {
    echo "the service did not start"
    cat /private/tmp/service.stderr
    exit 1
  }
  sock=/var/run/vesk/$SANDBOX_OWNER_UID.sock
}
