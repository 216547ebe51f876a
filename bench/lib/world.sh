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

# bench_families LABEL LINE BETWEEN COMMAND...: the rounds of a driver's
# "families" run. COMMAND runs four times, two rounds of an IPv4-only client (no
# IPv6 default route) and the dual-stack one in turn, and its figures are shown;
# BETWEEN runs before each change of client (`:` for nothing), while the
# previous client's routes still stand. From each round the p50 of the line
# "LINE: p50 N ms" is taken, and their mean per client is given as LABEL with
# the dual-stack one against IPv4-only. Fails when a round did.
bench_families() {
  local label=$1 line=$2 between=$3 out=/private/tmp/bench-families round client status=0
  shift 3
  : >"$out"
  for round in 1 2; do
    for client in ipv4-only dual-stack; do
      $between
      if [ $client = ipv4-only ]; then ip -6 route del default; else world_client_online; fi
      echo "round $round, client $client:"
      "$@" >"$out.round" || status=1
      cat "$out.round"
      sed -n "s/^$line: p50 \([0-9]*\) ms.*/$client \1/p" "$out.round" >>"$out"
    done
  done
  world_client_online
  awk -v label="$label" '{sum[$1] += $2; n[$1]++}
    END {v4 = sum["ipv4-only"] / n["ipv4-only"]; d = sum["dual-stack"] / n["dual-stack"];
      printf "%s, mean of the rounds: ipv4-only %.0f ms, dual-stack %.0f ms, ratio %.2f\n", label, v4, d, d / v4}' "$out"
  return $status
}
