#!/usr/bin/env bash
# Configures and builds everything into build/ (or $BUILD_DIR).
# UNIT_TESTS=0 leaves out the GoogleTest programs (scripts/test.sh runs them in
# the sanitized tree); WERROR=1 makes compiler warnings errors.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
onoff() { if [ "$1" = 1 ]; then echo ON; else echo OFF; fi; }
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} \
  -DVESK_UNIT_TESTS="$(onoff "${UNIT_TESTS:-1}")" -DVESK_WERROR="$(onoff "${WERROR:-0}")" >/dev/null
ninja -C "$build" ${NINJA_TARGETS:-}
