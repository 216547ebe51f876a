#!/usr/bin/env bash
# Builds every in-process test (the GoogleTest programs and the engine's tests in
# the test world) with the address and undefined-behaviour sanitizers (g++) in a
# tree of their own and runs them through CTest: the tests whose label matches
# in_process, which vesk_test gives every case, so the list is the build's own.
# The fakes and helpers the tests start carry the sanitizers too. A memory fault, a leak or
# undefined behaviour fails the run. The few cases that cannot run under a
# sanitizer (vesk_test's UNSANITIZED) run in the plain tree.
# SANITIZE_BUILD_DIR (default build-asan/), SANITIZE_JOBS tests at a time
# (default 2), WERROR=1 makes warnings errors; SANITIZE_TARGETS builds and runs
# only those test programs (and no test in the test world).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${SANITIZE_BUILD_DIR:-$root/build-asan}
# Every component and every test folder; the benchmarks are left out.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_SANITIZE=address,undefined \
  -DVESK_UNIT_TESTS=ON -DVESK_ONLY_TESTS="^$root/tests/" -DVESK_WERROR="$([ "${WERROR:-0}" = 1 ] && echo ON || echo OFF)" \
  >/dev/null
# shellcheck disable=SC2086
ninja -C "$build" ${SANITIZE_TARGETS:-}
# Asio frees its recycled coroutine frames with free(); they were allocated by
# its own operator new through aligned_alloc, which the mismatch check misreads.
export ASAN_OPTIONS=alloc_dealloc_mismatch=0:detect_leaks=1
export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# A program's cases are labelled in_process_PROGRAM (a label is a pattern here).
label=in_process
if [ -n "${SANITIZE_TARGETS:-}" ]; then label="^in_process_($(echo "$SANITIZE_TARGETS" | xargs | tr ' ' '|'))\$"; fi
ctest --test-dir "$build" -L "$label" --output-on-failure --timeout 600 -j "${SANITIZE_JOBS:-2}"
