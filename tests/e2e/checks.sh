# What the end-to-end scripts share: entering the sandbox (and the test world),
# where the service is reached, and the checks that count passes and failures.
# A script begins
#   set -u
#   source "$(dirname "$0")/checks.sh"
#   e2e_enter [--world] "$0" "$@"
# and ends with `report`. update_lib.sh sources it for the update tests, which
# also run inside a Mac-like root.

E2E_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
passed=0 failed=0

# e2e_enter [--world] SCRIPT ARG...: the script re-runs itself inside the
# sandbox (sandbox.sh) and then finds the service (e2e_service). Without --world
# its first argument is the service program. With --world it is the build
# directory (BUILD), and the test world's functions (world.sh) are loaded too, so
# that the sandbox's clean-up takes the world down as well.
e2e_enter() {
  local world=0
  if [ "$1" = --world ]; then
    world=1
    shift
  fi
  source "$E2E_DIR/sandbox.sh"
  [ "$world" = 1 ] && source "$E2E_DIR/world.sh"
  sandbox_enter "$@"
  if [ "$world" = 1 ]; then
    BUILD=$(cd "$2" && pwd)
    e2e_service "$BUILD/src/service/vesk-service"
  else
    e2e_service "$2"
  fi
}

# e2e_service BIN: the service program, its owner's socket, its log, the test client.
e2e_service() {
  BIN=$1
  CLIENT="$E2E_DIR/client.py"
  SOCK=/var/run/vesk/$SANDBOX_OWNER_UID.sock
  LOG=$SANDBOX_SERVICE_LOG
}

# The leak meter's counts when nothing left the way it was not allowed to.
ZERO="ipv4_dns=0 ipv4_tcp=0 ipv4_udp=0 ipv4_other=0 ipv6_dns=0 ipv6_tcp=0 ipv6_udp=0 ipv6_other=0 total=0"

# ask_lines [--events N] REQUEST...: the requests as the owner through the test
# client; prints every line the service writes until each has its answer (and N
# state events).
ask_lines() { sandbox_as "$SANDBOX_OWNER_UID" "$PY" "$CLIENT" "$SOCK" "$@"; }
# ask REQUEST: one request as the owner; prints its answer (the last line).
ask() { ask_lines "$1" | tail -n 1; }
# owner_state: the answer to the owner's status request, the state within it.
owner_state() { ask '{"id":9,"cmd":"status"}'; }

# e2e_world_service: the test world up and the real service started in it. A
# blocker starts while no core runs, so the fake adapter program is told the
# core's user (the service runs the core as the owner).
e2e_world_service() {
  world_up "$BUILD" || { echo "FAIL world_up"; exit 1; }
  world_singbox_switches "{\"core_uid\":$WORLD_OWNER_UID}"
  sandbox_start_service "$BIN" || {
    echo "FAIL the service did not start"
    cat /private/tmp/service.stderr
    exit 1
  }
}

check() {  # check NAME EXPECTED ACTUAL
  if [ "$2" == "$3" ]; then passed=$((passed + 1)); else
    failed=$((failed + 1)); printf 'FAIL %s\n  want: %s\n  got:  %s\n' "$1" "$2" "$3"; fi
}
contains() {  # contains NAME NEEDLE HAYSTACK
  if [[ "$3" == *"$2"* ]]; then passed=$((passed + 1)); else
    failed=$((failed + 1)); printf 'FAIL %s\n  missing: %s\n  in: %s\n' "$1" "$2" "$3"; fi
}
lacks() {  # lacks NAME NEEDLE HAYSTACK
  if [[ "$3" != *"$2"* ]]; then passed=$((passed + 1)); else
    failed=$((failed + 1)); printf 'FAIL %s\n  unexpected: %s\n  in: %s\n' "$1" "$2" "$3"; fi
}
positive() {  # positive NAME KEY LEAKS: the leak meter's KEY count is above zero
  local n
  n=$(tr ' ' '\n' <<<"$3" | awk -F= -v k="$2" '$1==k{print $2}')
  if [ "${n:-0}" -gt 0 ]; then passed=$((passed + 1)); else
    failed=$((failed + 1)); printf 'FAIL %s\n  no %s in: %s\n' "$1" "$2" "$3"; fi
}
failure() {  # failure TEXT: a failed step that has no expected value of its own
  failed=$((failed + 1)); printf 'FAIL %s\n' "$1"; }
# wait_state PROBE NEEDLE SECONDS: runs the command PROBE (owner_state, say)
# until what it prints contains NEEDLE; prints the last of it either way and
# fails when SECONDS passed without it.
wait_state() {
  local probe=$1 needle=$2 st end=$((SECONDS + $3))
  while :; do
    st=$("$probe")
    if [[ "$st" == *"$needle"* ]]; then echo "$st"; return 0; fi
    [ $SECONDS -ge $end ] && { echo "$st"; return 1; }
    sleep 0.2
  done
}
# report: the counts; the script's status is that of the checks.
report() {
  echo "$passed passed, $failed failed"
  [ "$failed" = 0 ]
}
