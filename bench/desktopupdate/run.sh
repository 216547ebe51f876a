#!/usr/bin/env bash
# Desktop update figures for the real service in the update test world
# (tests/e2e/update_lib.sh): download throughput through the updater against curl
# fetching the same archive from the same local mirror in the same run, the apply
# transaction's duration from "update-apply" to "done" with the app stand-in
# acknowledging at once, and the control socket's downtime during it (from the
# old service's last answer to the new one's first "hello").
# Usage: bench/desktopupdate/run.sh BUILD_DIR [PADDING_MIB] [ROUNDS] [SHAPED_MIB] [SHAPED_ROUNDS] [APPLY_ROUNDS]
set -u
root=$(cd "$(dirname "$0")/../.." && pwd)
if [ "${VESK_MACROOT:-}" != 1 ]; then
  source "$root/tests/e2e/sandbox.sh"
  sandbox_enter "$0" "$@"
  build=$(cd "$1" && pwd)
  source "$root/tests/e2e/update_lib.sh"
  macroot_enter "$root/bench/desktopupdate/update_bench.sh" "$build/src/service/vesk-service" \
    "$build/tests/fakes/mactools/vesk-fake-mactools" "$build/tests/fakes/app/vesk-fake-app" \
    "${2:-200}" "${3:-3}" "${4:-40}" "${5:-2}" "${6:-3}"
  exit $?
fi
