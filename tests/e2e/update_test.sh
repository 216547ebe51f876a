#!/usr/bin/env bash
# End to end: desktop updates through the real binary. An installed product
# (0.4.39) checks a newer signed release (0.4.40) on the mirrors, downloads it,
# applies it in its own process that outlives the old service, relaunches the app
# whose acknowledgement to the new service ends the job; refusals; a failing
# installer rolled back; the apply process killed mid-way and recovered as the
# recovery daemon would; the recovery daemon installed twice and removed.
#   update_test.sh VESK_SERVICE FAKE_MACTOOLS FAKE_APP
set -u
source "$(dirname "$0")/update_lib.sh"
update_enter "$0" "$@"

world_setup || exit 1
release 0.4.39 && release 0.4.40 && release 0.4.41 installer-fails || { echo "release build failed"; exit 1; }
install_product 0.4.39 || { echo "install failed"; cat /usr/bin/mactools.d/*.log; exit 1; }

r=$(ask '{"id":1,"cmd":"hello"}')
check "hello before" "True 0.4.39" "$(field "$r" 'str(d["result"]["desktopUpdate"])+" "+d["result"]["service"]')"
check "apply with nothing ready" '{"id":2,"ok":false,"error":"Не удалось подготовить обновление","code":"update_failed"}' \
  "$(ask '{"id":2,"cmd":"update-apply","clientPid":4242}')"
check "status idle" '{"id":3,"ok":true,"result":{"status":"idle"}}' "$(ask '{"id":3,"cmd":"update-status"}')"

# A manifest that is not newer: "current", nothing downloaded.
publish 0.4.39
check "check starts" '{"id":4,"ok":true,"result":{"status":"checking"}}' "$(ask '{"id":4,"cmd":"update-check"}')"
status_is() { [ "$(field "$(ask '{"id":5,"cmd":"update-status"}')" 'd["result"]["status"]')" = "$1" ]; }
wait_for 30 status_is current
check "not newer" '{"id":5,"ok":true,"result":{"status":"current","version":"0.4.39"}}' "$(ask '{"id":5,"cmd":"update-status"}')"
check "no archive fetched" 0 "$(grep -c tar.gz $MIRROR_ROOT/.requests)"

# Signed by another key: never downloads; every mirror asked once.
restart_service 0.4.39
publish 0.4.40 $OTHER_KEY
ask '{"id":6,"cmd":"update-check"}' >/dev/null
wait_for 30 status_is error
check "other key" '{"id":7,"ok":true,"result":{"status":"error","code":"update_failed"}}' "$(ask '{"id":7,"cmd":"update-status"}')"
check "other key: no archive" 0 "$(grep -c tar.gz $MIRROR_ROOT/.requests)"
check "a second check within 60 s starts nothing" '{"id":8,"ok":true,"result":{"status":"error","code":"update_failed"}}' \
  "$(ask '{"id":8,"cmd":"update-check"}')"

# Every mirror down.
restart_service 0.4.39
publish 0.4.40
for h in "${MIRROR_HOSTS[@]}"; do fault $h down; done
before=$(wc -l <$MIRROR_ROOT/.requests)
ask '{"id":9,"cmd":"update-check"}' >/dev/null
wait_for 60 status_is error
check "all mirrors down" "error update_failed" "$(field "$(ask '{"id":10,"cmd":"update-status"}')" 'd["result"]["status"]+" "+d["result"]["code"]')"
check "each mirror tried once" 3 "$(($(wc -l <$MIRROR_ROOT/.requests) - before))"
check "no job left" 0 "$(jobs_left)"

# The main path: the primary mirror sends a wrong body, the second trickles the
# archive (so progress shows), the download is verified and staged.
restart_service 0.4.39
clear_faults
fault ${MIRROR_HOSTS[0]} digest
fault ${MIRROR_HOSTS[1]} slow
: >$MIRROR_ROOT/.requests
check "check" '{"id":11,"ok":true,"result":{"status":"checking"}}' "$(ask '{"id":11,"cmd":"update-check"}')"
seen=""
for i in $(seq 1 600); do
  s=$(ask '{"id":12,"cmd":"update-status"}')
  st=$(field "$s" 'd["result"]["status"]')
  [ "$st" = downloading ] && seen="$seen $(field "$s" 'd["result"]["received"]')"
  [ "$st" = ready ] && break
  sleep 0.1
done
size=$(stat -c %s $RELEASES/0.4.40/VESK-0.4.40-macOS-arm64.tar.gz)
check "ready" "{\"id\":12,\"ok\":true,\"result\":{\"status\":\"ready\",\"version\":\"0.4.40\",\"received\":$size,\"bytes\":$size}}" "$s"
growing=$(echo $seen | tr ' ' '\n' | awk 'NR>1 && $1>prev {g++} {prev=$1} END {print (g>=2) ? "yes" : "no"}')
check "downloading with a growing count" yes "$growing"
check "wrong body abandoned, second mirror used" "${MIRROR_HOSTS[0]} ${MIRROR_HOSTS[1]}" \
  "$(grep tar.gz $MIRROR_ROOT/.requests | cut -d' ' -f1 | xargs)"
job=$(ls -d "$UPD_ROOT"/job-* | head -n 1)
check "job staged" "ready" "$(field "$(cat "$job/job.json")" 'd["phase"]')"

# Apply: the app asks, quits; the apply step does the rest.
app=$(start_app)
wait_for 10 grep -q "started $app" /private/tmp/.vesk-fake-app/log
r=$(ask "{\"id\":13,\"cmd\":\"update-apply\",\"clientPid\":$app}")
check "apply" "{\"id\":13,\"ok\":true,\"result\":{\"job\":\"$job\"}}" "$r"
check "applying" '{"id":14,"ok":true,"result":{"status":"applying","version":"0.4.40"}}' "$(ask '{"id":14,"cmd":"update-status"}')"
kill -TERM $app
wait_for 60 test -s "$job/result.json"
check "done" '{"status":"done","version":"0.4.40"}' "$(cat "$job/result.json" 2>/dev/null)"
check "new version everywhere" "app=0.4.40 helper=0.4.40 serving=0.4.40" "$(installed_state)"
contains "new app acknowledged" "ack 0.4.40 true" "$(app_log)"
check "apply process gone" "" "$(apply_pid)"

# A release whose installer fails: everything rolls back, the old app reopens.
restart_service 0.4.40
publish 0.4.41
ask '{"id":15,"cmd":"update-check"}' >/dev/null
wait_for 60 status_is ready
job=$(ls -dt "$UPD_ROOT"/job-* | head -n 1)
app=$(start_app)
wait_for 10 grep -q "started $app" /private/tmp/.vesk-fake-app/log
starts=$(grep -c "started .* 0.4.40" /private/tmp/.vesk-fake-app/log)
ask "{\"id\":16,\"cmd\":\"update-apply\",\"clientPid\":$app}" >/dev/null
kill -TERM $app
wait_for 60 test -s "$job/result.json"
check "installer failure" '{"status":"failed"}' "$(cat "$job/result.json" 2>/dev/null)"
wait_for 20 serves 0.4.40
check "old version back" "app=0.4.40 helper=0.4.40 serving=0.4.40" "$(installed_state)"
check "new bundle parked" "0.4.41" "$(/usr/bin/plutil -extract CFBundleShortVersionString raw -o - "$job/failed-app/Contents/Info.plist")"
wait_for 10 test "$(grep -c "started .* 0.4.40" /private/tmp/.vesk-fake-app/log)" -gt "$starts"
check "old app relaunched" yes "$([ "$(grep -c "started .* 0.4.40" /private/tmp/.vesk-fake-app/log)" -gt "$starts" ] && echo yes)"
check "the restarted old service starts afresh" '{"id":17,"ok":true,"result":{"status":"idle"}}' \
  "$(ask '{"id":17,"cmd":"update-status"}')"

# The apply process killed right after each phase it records; recovery (as the
# recovery daemon runs it at system start) leaves one whole version, the job gone.
# The new app never acknowledges here, so every crash must roll back.
wait_for 30 test -z "$(apply_pid)"
"$BIN" recover-desktop-updates
check "recovery removes finished jobs" 0 "$(jobs_left)"
release 0.4.41
publish 0.4.41
echo no-ack >/private/tmp/.vesk-fake-app/switches
for target in switching helper installed; do
  restart_service 0.4.40
  ask '{"id":18,"cmd":"update-check"}' >/dev/null
  wait_for 60 status_is ready
  job=$(ls -dt "$UPD_ROOT"/job-* | head -n 1)
  # The apply is held right after it records the phase: in the staging copy's
  # ACL removal, in the helper installer; the new app never confirms.
  case $target in
    switching) echo hold-chmod:-RN >/usr/bin/mactools.d/switches ;;
    helper) touch /private/tmp/.vesk-installer-hold ;;
  esac
  ask '{"id":19,"cmd":"update-apply","clientPid":999999}' >/dev/null
  wait_for 60 grep -q "\"phase\":\"$target\"" "$job/job.json"
  kill_tree "$(apply_pid)"
  rm -f /usr/bin/mactools.d/switches /private/tmp/.vesk-installer-hold
  check "killed in phase $target" "$target" "$(field "$(cat "$job/job.json")" 'd["phase"]')"
  "$BIN" recover-desktop-updates
  check "recovery after $target" 0 $?
  wait_for 20 serves 0.4.40
  check "one whole version after a crash in $target" "app=0.4.40 helper=0.4.40 serving=0.4.40" "$(installed_state)"
  check "job gone after $target" 0 "$(jobs_left)"
  check "no staging left after $target" "" "$(ls -A /Applications | grep -v '^VESK.app$')"
  /usr/bin/codesign --verify --deep --strict /Applications/VESK.app
  check "bundle whole after $target" 0 $?
done
rm -f /private/tmp/.vesk-fake-app/switches

# The recovery daemon.
"$BIN" install-update-recovery
check "install recovery" 0 $?
"$BIN" install-update-recovery
check "install recovery again" 0 $?
/bin/launchctl print system/app.vesk.macos.update-recovery >/dev/null
check "recovery daemon loaded" 0 $?
check "recovery program" "0.4.39" "$("/Library/Application Support/VESK/updater/recovery" version)"
contains "definition" "<string>recover-desktop-updates</string>" "$(cat /Library/LaunchDaemons/app.vesk.macos.update-recovery.plist)"
mkdir -p "$UPD_ROOT/job-1"
"$BIN" remove-update-recovery
check "remove recovery" 0 $?
check "update root removed" no "$([ -e "$UPD_ROOT" ] && echo yes || echo no)"
/bin/launchctl print system/app.vesk.macos.update-recovery >/dev/null 2>&1
check "recovery daemon unloaded" 113 $?

report
