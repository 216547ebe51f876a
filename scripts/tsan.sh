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
excluded='^(TaskGroup\.ForkedChildForgetsInheritedTasksInsteadOfJoiningThem)$'
ctest --test-dir "$build" -L in_process -E "$excluded" --output-on-failure --timeout 900 \
  -j "${TSAN_JOBS:-2}"
