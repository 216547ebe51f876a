#!/usr/bin/env bash
# Builds every libFuzzer target with clang (address and undefined-behaviour
# sanitizers) in its own tree and runs each one briefly. A crash, hang, leak or
# out-of-memory fails the run. FUZZ_SECONDS sets the time per target; FUZZ_JOBS
# targets run at a time (one core each; default 2); WERROR=1 makes warnings errors.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
secs=${FUZZ_SECONDS:-15}
jobs=${FUZZ_JOBS:-2}
# clang 16 implements what libstdc++ 12's <expected> needs (conditionally trivial
# destructors) but does not announce it through __cpp_concepts, which hides
# std::expected; announce it by hand.
cxxflags="-Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L"
CC=clang-16 CXX=clang++-16 cmake -S "$root" -B "$build" -G Ninja -DVESK_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="$cxxflags" -DVESK_WERROR="$([ "${WERROR:-0}" = 1 ] && echo ON || echo OFF)" >/dev/null
ninja -C "$build" fuzz_all

# One target: its log in $build/<target>.log, its verdict in $build/<target>.status.
fuzz_one() {
  local t=$1 exe corpus seeds=()
  exe=$(find "$build" -type f -name "$t" -perm -u+x | head -n1)
  corpus="$build/corpus/$t"
  mkdir -p "$corpus"
  [ -d "$root/tests/fuzz-seeds/$t" ] && seeds=("$root/tests/fuzz-seeds/$t")
  if "$exe" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
       "$corpus" "${seeds[@]}" >"$build/$t.log" 2>&1; then
    echo ok >"$build/$t.status"
  else
    echo failed >"$build/$t.status"
  fi
}

mapfile -t targets < <(sed '/^$/d' "$build/fuzz_targets.txt")
pids=()
for t in "${targets[@]}"; do
  rm -f "$build/$t.status"
  echo "== fuzz $t for ${secs}s"
  fuzz_one "$t" &
  pids+=($!)
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
done
for p in "${pids[@]}"; do wait "$p" || true; done

status=0
for t in "${targets[@]}"; do
  if [ "$(cat "$build/$t.status" 2>/dev/null)" != ok ]; then
    echo "fuzz target $t failed:"; tail -n 60 "$build/$t.log"; status=1
  else
    echo "$t: $(grep -E '^#[0-9]+.*DONE' "$build/$t.log" | tail -n1 || true)"
  fi
done
exit $status
