#!/usr/bin/env bash
# Builds the relay's tests with the address and undefined-behaviour sanitizers
# (g++) in their own tree and runs them: the relay is the one part that moves
# every byte on one event loop, so a memory fault there must fail the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${SANITIZE_BUILD_DIR:-$root/build-sanitize}
flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
tests=(relay_test relay_v2ray_test)
ninja -C "$build" "${tests[@]}"
# Asio frees its recycled coroutine frames with free(); they were allocated by
# its own operator new through aligned_alloc, which the mismatch check misreads.
export ASAN_OPTIONS=alloc_dealloc_mismatch=0:detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1
# One test runs the process out of descriptors on purpose. UBSan checks an
# object's dynamic type by probing memory through a pipe, which cannot be opened
# then, and reports sound objects as having no valid type; that test runs in the
# plain build only.
skip=LocalRelay.AcceptBacksOffOnDescriptorExhaustion
status=0
for t in "${tests[@]}"; do
  echo "== sanitized $t"
  "$(find "$build" -type f -name "$t" -perm -u+x | head -n1)" --gtest_brief=1 --gtest_filter="-$skip" || status=1
done
exit $status
