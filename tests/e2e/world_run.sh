#!/usr/bin/env bash
# world_run.sh BUILD_DIR PROGRAM [ARGS...]: runs PROGRAM inside the test world
# (the sandbox's client namespace and Mac-like mounts, as root) and exits with
# its status. The world is described to it by environment variables (world.sh,
# `world_env`): WORLD_PROFILE_DE / _NL, WORLD_CORE_DIR, the addresses, ...
# Nothing is left behind, however the run ends.
set -u
here=$(cd "$(dirname "$0")" && pwd)
source "$here/sandbox.sh"
source "$here/world.sh"
if [ $# -lt 2 ]; then
  echo "usage: world_run.sh BUILD_DIR PROGRAM [ARGS...]" >&2
  exit 2
fi
sandbox_enter "$0" "$@"
build=$1
shift
world_up "$build" || exit 1
export WORLD_BUILD_DIR=$WORLD_BUILD
"$@"
status=$?
exit "$status"
