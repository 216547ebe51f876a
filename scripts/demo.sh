#!/usr/bin/env bash
# Installs, builds and runs the demo of the service.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh"
bin="${BUILD_DIR:-$root/build}"
echo "== vesk-service version"
"$bin/src/service/vesk-service" version
echo "== vesk-service (no command): usage on stderr, status 2"
set +e
"$bin/src/service/vesk-service"
echo "exit status: $?"
set -e
echo "== vesk-devtool redact: what the service log keeps of a line"
echo 'попытка 3: сервер vpn.example.com 203.0.113.9:443 password=hunter2 uuid 1b671a64-40d5-491e-99b0-da01ff1f3341' \
  | "$bin/src/devtool/vesk-devtool" redact
# Components add their own demo steps as scripts/demo.d/NN-name.sh, run in order
# with the build directory as their argument.
for step in "$root"/scripts/demo.d/*.sh; do
  [ -e "$step" ] || continue
  bash "$step" "$bin"
done
