#!/usr/bin/env bash
# End to end, the faults that take the design's full waits with the real binary:
# a mirror that stalls (abandoned after 30 s for the next), a body one byte longer
# than announced, a disk that fills up mid-download, an app that does not quit
# within 45 s, and a new app that never acknowledges (90 s, then rollback).
#   update_faults_test.sh VESK_SERVICE FAKE_MACTOOLS FAKE_APP
set -u
source "$(dirname "$0")/update_lib.sh"
update_enter "$0" "$@"

world_setup || exit 1
release 0.4.39 && release 0.4.40 || { echo "release build failed"; exit 1; }
install_product 0.4.39 || { echo "install failed"; exit 1; }
publish 0.4.40
status_is() { [ "$(field "$(ask '{"id":5,"cmd":"update-status"}')" 'd["result"]["status"]')" = "$1" ]; }
archives() { grep tar.gz $MIRROR_ROOT/.requests | cut -d' ' -f1 | xargs; }
size=$(stat -c %s $RELEASES/0.4.40/VESK-0.4.40-macOS-arm64.tar.gz)
ready="{\"status\":\"ready\",\"version\":\"0.4.40\",\"received\":$size,\"bytes\":$size}"

# A primary mirror that stalls after its headers: abandoned after 30 s.
fault ${MIRROR_HOSTS[0]} stall
: >$MIRROR_ROOT/.requests
t0=$(date +%s)
ask '{"id":1,"cmd":"update-check"}' >/dev/null
wait_for 60 status_is ready
t1=$(date +%s)
check "stalled mirror abandoned" "${MIRROR_HOSTS[0]} ${MIRROR_HOSTS[1]}" "$(archives)"
check "after the idle limit" yes "$([ $((t1 - t0)) -ge 29 ] && [ $((t1 - t0)) -le 45 ] && echo yes || echo "no: $((t1 - t0)) s")"
check "ready after the stall" "$ready" "$(field "$(ask '{"id":2,"cmd":"update-status"}')" 'json.dumps(d["result"],separators=(",",":"))')"

# One byte longer than announced on the first two mirrors.
restart_service 0.4.39
"$BIN" recover-desktop-updates
clear_faults
fault ${MIRROR_HOSTS[0]} long
fault ${MIRROR_HOSTS[1]} long
: >$MIRROR_ROOT/.requests
ask '{"id":3,"cmd":"update-check"}' >/dev/null
wait_for 60 status_is ready
check "longer bodies refused" "${MIRROR_HOSTS[0]} ${MIRROR_HOSTS[1]} ${MIRROR_HOSTS[2]}" "$(archives)"
check "third mirror's archive staged" 1 "$(jobs_left)"

# The disk fills up mid-download: the update root on a 1 MiB file system.
restart_service 0.4.39
"$BIN" recover-desktop-updates
clear_faults
rm -rf "$UPD_ROOT"
mkdir -p "$UPD_ROOT"
mount -t tmpfs -o size=1m,mode=0700 tmpfs "$UPD_ROOT"
ask '{"id":4,"cmd":"update-check"}' >/dev/null
wait_for 60 status_is error
check "full disk" '{"status":"error","code":"update_failed"}' "$(field "$(ask '{"id":5,"cmd":"update-status"}')" 'json.dumps(d["result"],separators=(",",":"))')"
check "no partial job" "" "$(ls -A "$UPD_ROOT")"
umount "$UPD_ROOT"

# The app does not quit: after 45 s the job fails and nothing was touched.
restart_service 0.4.39
ask '{"id":6,"cmd":"update-check"}' >/dev/null
wait_for 60 status_is ready
job=$(ls -dt "$UPD_ROOT"/job-* | head -n 1)
app=$(start_app)
wait_for 10 grep -q "started $app" /private/tmp/.vesk-fake-app/log
t0=$(date +%s)
ask "{\"id\":7,\"cmd\":\"update-apply\",\"clientPid\":$app}" >/dev/null
wait_for 70 test -s "$job/result.json"
t1=$(date +%s)
check "app still running" '{"status":"failed"}' "$(cat "$job/result.json" 2>/dev/null)"
check "after 45 s" yes "$([ $((t1 - t0)) -ge 44 ] && [ $((t1 - t0)) -le 60 ] && echo yes || echo "no: $((t1 - t0)) s")"
check "nothing installed" "app=0.4.39 helper=0.4.39 serving=0.4.39" "$(installed_state)"
check "the service saw the failure" '{"status":"error","code":"update_failed"}' \
  "$(field "$(ask '{"id":8,"cmd":"update-status"}')" 'json.dumps(d["result"],separators=(",",":"))')"
kill -TERM $app

# The new app never acknowledges: after 90 s everything rolls back.
wait_for 30 test -z "$(apply_pid)"
"$BIN" recover-desktop-updates
restart_service 0.4.39
ask '{"id":9,"cmd":"update-check"}' >/dev/null
wait_for 60 status_is ready
job=$(ls -dt "$UPD_ROOT"/job-* | head -n 1)
echo no-ack >/private/tmp/.vesk-fake-app/switches
app=$(start_app)
wait_for 10 grep -q "started $app" /private/tmp/.vesk-fake-app/log
ask "{\"id\":10,\"cmd\":\"update-apply\",\"clientPid\":$app}" >/dev/null
kill -TERM $app
wait_for 30 grep -q '"phase":"installed"' "$job/job.json"
t0=$(date +%s)
wait_for 120 test -s "$job/result.json"
t1=$(date +%s)
check "never acknowledged" '{"status":"failed"}' "$(cat "$job/result.json" 2>/dev/null)"
check "after 90 s" yes "$([ $((t1 - t0)) -ge 88 ] && [ $((t1 - t0)) -le 110 ] && echo yes || echo "no: $((t1 - t0)) s")"
wait_for 20 serves 0.4.39
check "rolled back" "app=0.4.39 helper=0.4.39 serving=0.4.39" "$(installed_state)"
check "new bundle parked" "0.4.40" "$(/usr/bin/plutil -extract CFBundleShortVersionString raw -o - "$job/failed-app/Contents/Info.plist")"

report
