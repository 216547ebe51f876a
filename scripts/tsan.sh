#!/usr/bin/env bash
# Builds the tests of the concurrent components (common, ipc, the engine, the
# relay, netctl, the service) with ThreadSanitizer (g++: clang 16 does not take
# libstdc++ 12's coroutines, which the relay's Asio code needs) in a tree of their
# own and runs them through CTest (labels in_process_*). A data race, a lock-order
# inversion or a misused mutex fails the run.
# TSAN_BUILD_DIR (default build-tsan/), TSAN_JOBS tests at a time (default 2),
# WERROR=1 makes warnings errors.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TSAN_BUILD_DIR:-$root/build-tsan}
# The fakes these tests start come from tests/fakes; the desktop update is part of
# the service.
components="src/common;src/platform;src/logx;src/core/config;src/core/proc;src/core/probe;src/core/relay"
components+=";src/core/netctl;src/core;src/ipc;src/desktopupdate;src/service;tests"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_SANITIZE=thread \
  -DVESK_UNIT_TESTS=ON -DVESK_ONLY="$components" \
  -DVESK_ONLY_TESTS="^$root/tests/(common|core/engine|core/netctl|core/relay|ipc|service|fakes/.*)$" \
  -DVESK_WERROR="$([ "${WERROR:-0}" = 1 ] && echo ON || echo OFF)" >/dev/null
ninja -C "$build"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
# Left out, each for a limit of ThreadSanitizer rather than of our code:
# - TaskGroup.ForkedChildForgetsInheritedTasksInsteadOfJoiningThem: its forked child
#   (fork without exec from a process with threads) starts a thread, which the
#   runtime refuses ("starting new threads after multi-threaded fork is not
#   supported"); it runs in the plain and ASan trees.
# - HealthDiag.TheDiagnosticsEndWithTheirTimeLimit: the case gives the diagnostics
#   50 ms, within which three tasks must start and the resource task must reach its
#   ps call; a thread start alone takes 10-20 ms under the runtime on two busy
#   cores, so ps is never reached in time and the case fails on timing, not on a
#   report. It runs in the plain and ASan trees.
# - ServerTest.DeepLinesAreAnsweredAndServingGoesOn, ServerTest.DefaultLimitIsFourMiB:
#   the test client waits 5 s for the reply to a 2 MB or 4 MiB line, whose
#   decoding takes 6-9 s under the runtime on two busy cores (they passed alone and
#   failed beside the 36 s protocol cases, with no report either way). They run in
#   the plain and ASan trees.
# - Watch.ChecksAreSkippedDuringAFastSwitch: its second half gives the watch a fixed
#   40 ms sleep ("many timer periods" of 2 ms) in which the first check must have
#   started its probe; under the runtime that start once took longer (the probe
#   had not been called, no report). It runs in the plain and ASan trees.
excluded='^(TaskGroup\.ForkedChildForgetsInheritedTasksInsteadOfJoiningThem'
excluded+='|Watch\.ChecksAreSkippedDuringAFastSwitch'
excluded+='|HealthDiag\.TheDiagnosticsEndWithTheirTimeLimit'
excluded+='|ServerTest\.DeepLinesAreAnsweredAndServingGoesOn|ServerTest\.DefaultLimitIsFourMiB)$'
ctest --test-dir "$build" -L in_process -E "$excluded" --output-on-failure --timeout 900 \
  -j "${TSAN_JOBS:-2}"
