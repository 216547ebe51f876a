# The sandbox the end-to-end tests and the demo run the real service in: a private
# mount namespace laid out like a Mac (tmpfs over /Library, /Applications,
# /private and /var, /var/run a link to /private/var/run), a network namespace of
# its own with no route out, and owner and stranger users that exist only inside.
# Source it, then call sandbox_enter "$0" "$@" first thing: the script re-runs
# itself inside the namespaces. Everything it mounts or creates vanishes with them.
# The script is the first process of a PID namespace of its own, and dies with the
# process that entered it: when either is killed, even with SIGKILL, the kernel
# ends every process of the sandbox, and with them its network namespaces.

SANDBOX_OWNER_UID=501
SANDBOX_OTHER_UID=502
SANDBOX_PIDS=()
SANDBOX_SERVICE_LOG="/Library/Application Support/VESK/logs/service.log"
# The system interpreter: other users cannot reach a per-user one under /root.
PY=/usr/bin/python3

sandbox_enter() {
  if [ "${VESK_SANDBOX:-}" = 1 ]; then
    sandbox_layout
    trap sandbox_cleanup EXIT
    return 0
  fi
  if [ "$(id -u)" != 0 ]; then
    echo "the sandbox needs root" >&2
    exit 1
  fi
  export VESK_SANDBOX=1
  exec unshare --mount --net --pid --mount-proc --propagation private --fork --kill-child=SIGKILL -- bash "$@"
}

sandbox_layout() {
  local d
  for d in /Library /Applications /private /var; do
    mkdir -p "$d"
    mount -t tmpfs -o mode=0755 tmpfs "$d"
  done
  mkdir -p /private/var/run /private/tmp
  chmod 0755 /private/var /private/var/run
  chown 0:1 /private/var/run
  ln -s /private/var/run /var/run
  ln -s /private/tmp /var/tmp
  local core="/Library/Application Support/VESK/helper/core"
  mkdir -p "$core"
  chmod 0755 /Library "/Library/Application Support" "/Library/Application Support/VESK" \
    "/Library/Application Support/VESK/helper" "$core"
  local f
  for f in xray sing-box; do
    if [ -n "${SANDBOX_CORE_SRC:-}" ] && [ -e "$SANDBOX_CORE_SRC/$f" ]; then
      cp "$SANDBOX_CORE_SRC/$f" "$core/$f"
    else
      printf '#!/bin/sh\nexit 0\n' >"$core/$f"
    fi
    chmod 0755 "$core/$f"
  done
  for f in geoip.dat geosite.dat; do
    : >"$core/$f"
    chmod 0644 "$core/$f"
  done
  # Users of this sandbox only: private copies of the user database.
  mkdir -p /private/etc
  cp /etc/passwd /etc/group /private/etc/
  echo "vesk-owner:x:$SANDBOX_OWNER_UID:$SANDBOX_OWNER_UID:VESK owner:/private/tmp:/bin/sh" >>/private/etc/passwd
  echo "vesk-other:x:$SANDBOX_OTHER_UID:$SANDBOX_OTHER_UID:Someone else:/private/tmp:/bin/sh" >>/private/etc/passwd
  echo "vesk-owner:x:$SANDBOX_OWNER_UID:" >>/private/etc/group
  echo "vesk-other:x:$SANDBOX_OTHER_UID:" >>/private/etc/group
  mount --bind /private/etc/passwd /etc/passwd
  mount --bind /private/etc/group /etc/group
  ip link set lo up
}

# sandbox_started: how many times a service has announced in its log that it serves.
sandbox_started() {
  local n
  n=$(grep -s -c "служба macOS [^:]*: owner UID" "$SANDBOX_SERVICE_LOG")
  echo "${n:-0}"
}

# sandbox_start_service BIN: starts the service for the owner; waits until it
# serves. The socket file alone proves nothing: a crashed predecessor's is still
# there, and a new one exists before it is handed to the owner. The service logs
# its start-up line once its listener is ready.
sandbox_start_service() {
  local bin=$1 before
  before=$(sandbox_started)
  "$bin" macos-service --owner-uid "$SANDBOX_OWNER_UID" 2>>/private/tmp/service.stderr &
  SERVICE_PID=$!
  SANDBOX_PIDS+=("$SERVICE_PID")
  local i
  for i in $(seq 1 200); do
    [ "$(sandbox_started)" -gt "$before" ] && return 0
    kill -0 "$SERVICE_PID" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}

# sandbox_as UID CMD...: runs a command as that user, with no extra groups.
sandbox_as() {
  local uid=$1
  shift
  setpriv --reuid="$uid" --regid="$uid" --clear-groups -- "$@"
}

sandbox_cleanup() {
  local p
  for p in "${SANDBOX_PIDS[@]}"; do
    kill -TERM "$p" 2>/dev/null || true
  done
  for p in "${SANDBOX_PIDS[@]}"; do
    for _ in $(seq 1 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$p" 2>/dev/null || true
  done
  # The test world goes after the service that used it.
  if declare -F world_down >/dev/null; then world_down; fi
}
