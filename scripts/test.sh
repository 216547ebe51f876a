#!/usr/bin/env bash
# Installs what the tests need, builds, and runs every test through CTest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh"
status=0
(cd "${BUILD_DIR:-$root/build}" && ctest --output-on-failure --timeout 600 -j "${TEST_JOBS:-2}") || status=$?
# The relay's tests again under the sanitizers (SANITIZE=0 skips them).
if [ "${SANITIZE:-1}" != 0 ]; then bash "$root/scripts/sanitize.sh" || status=1; fi
# Every fuzz target runs briefly too (FUZZ_SECONDS each; 0 skips them).
if [ "${FUZZ_SECONDS:-15}" != 0 ]; then bash "$root/scripts/fuzz.sh" || status=1; fi
exit $status
