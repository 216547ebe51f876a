#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need.
# Idempotent and non-interactive; package lists live in scripts/deps/*.txt.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mapfile -t pkgs < <(cat "$here"/deps/*.txt | sed -e 's/#.*//' -e '/^[[:space:]]*$/d' | tr -s ' \t' '\n' | sed '/^$/d' | sort -u)
# The machine may carry its own Node.js build with headers; only fall back to Debian's when it does not.
if [ ! -f /usr/include/node/node_api.h ]; then pkgs+=(nodejs libnode-dev); fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
