#!/usr/bin/env bash
# Status widget: the snapshot writer hands statuses to the widget, the widget host
# shows its timeline, and every state is rendered to PNG in both families and both
# appearances. Never fails the demo.
build=${1:-build}
build=$(cd "$build" 2>/dev/null && pwd) || { echo "== widgets: no build directory"; exit 0; }
writer="$build/widgets/writer/VeskWidgetSnapshotWriter.app/Contents/MacOS/VeskWidgetSnapshotWriter"
widget="$build/widgets/extension/VeskMacWidgets.appex/Contents/MacOS/vesk-widget"
out="$build/widget-renders"
if [ ! -x "$writer" ] || [ ! -x "$widget" ]; then
  echo "== widgets: not built yet"
  exit 0
fi
mkdir -p "$out" 2>/dev/null || { echo "== widgets: cannot create $out"; exit 0; }

states="unknown disconnected connecting connected disconnecting unavailable"
observed=$(date -u -d '-2 min' +%Y-%m-%dT%H:%M:%SZ)

input_for() {
  case "$1" in
    connected) echo "{\"version\":1,\"observedAt\":\"$observed\",\"state\":\"connected\",\"serverName\":\"Нидерланды — Амстердам\",\"trafficGB\":37.5}" ;;
    disconnected) echo "{\"version\":1,\"observedAt\":\"$observed\",\"state\":\"disconnected\",\"trafficGB\":0}" ;;
    *) echo "{\"version\":1,\"observedAt\":\"$observed\",\"state\":\"$1\"}" ;;
  esac
}

render_all() {  # $1: state; renders from the widget's own timeline
  for family in small medium; do
    for appearance in light dark; do
      "$widget" render --family "$family" --appearance "$appearance" --out "$out/$1-$family-$appearance.png" \
        || echo "   render of $1 $family $appearance failed"
    done
  done
}

# The real path: writer → app-group container → widget timeline. Both programs
# look for the container under the user's home, so the demo gives them a scratch
# home in a private mount namespace rather than touching the real one.
end_to_end() {
  echo "-- VeskWidgetSnapshotWriter < $(input_for connected)"
  input_for connected | "$writer"; echo "   exit status: $?"
  echo "-- vesk-widget timeline (two entries: now, and the moment the status turns unknown)"
  "$widget" timeline --family medium
  echo "-- vesk-widget reloads (the writer asked WidgetKit to reload the widget)"
  "$widget" reloads
  echo "-- VeskWidgetSnapshotWriter refuses a server name while disconnected (file untouched)"
  echo "{\"version\":1,\"observedAt\":\"$observed\",\"state\":\"disconnected\",\"serverName\":\"NL\"}" | "$writer"
  echo "   exit status: $?"
  for s in $states; do
    input_for "$s" | "$writer" || echo "   writer refused $s"
    render_all "$s"
  done
  # A status observed 20 minutes ago is written as unknown, keeping its time.
  old=$(date -u -d '-20 min' +%Y-%m-%dT%H:%M:%SZ)
  container="$HOME_DIR/Library/Group Containers/XT4QM8ZR2D.app.vesk.macos.widgets"
  rm -f "$container/vesk-widget-status-v1.json"
  echo "{\"version\":1,\"observedAt\":\"$old\",\"state\":\"connected\",\"serverName\":\"NL\"}" | "$writer"
  echo "-- a 20-minute-old status is stored as: $(cat "$container/vesk-widget-status-v1.json")"
  render_all stale
}

render_from_files() {  # the same statuses, rendered from snapshot files
  tmp=$(mktemp -d)
  for s in $states; do
    input_for "$s" > "$tmp/$s.json"
    for family in small medium; do
      for appearance in light dark; do
        "$widget" render --snapshot "$tmp/$s.json" --family "$family" --appearance "$appearance" \
          --out "$out/$s-$family-$appearance.png" || true
      done
    done
  done
  rm -rf "$tmp"
}

home=$(getent passwd "$(id -u)" | cut -d: -f6)
case "$build/" in "$home"/*) inside_home=1 ;; *) inside_home=0 ;; esac
rm -f "$out"/*.png
echo "== widgets: VeskWidgetSnapshotWriter hands statuses to the widget (vesk-widget plays WidgetKit)"
if [ -n "$home" ] && [ "$inside_home" = 0 ] && [ "$(id -u)" = 0 ] && command -v unshare >/dev/null; then
  export -f end_to_end input_for render_all
  export writer widget out states observed
  HOME_DIR="$home" unshare -m bash -c '
    mount --make-rprivate / && mount -t tmpfs -o mode=0700 tmpfs "$HOME_DIR" || exit 1
    mkdir -p "$HOME_DIR/Library/Group Containers/XT4QM8ZR2D.app.vesk.macos.widgets"
    chmod 0700 "$HOME_DIR/Library/Group Containers/XT4QM8ZR2D.app.vesk.macos.widgets"
    end_to_end' 2>&1 | sed 's/^/   /' || true
fi
if ! ls "$out"/*.png >/dev/null 2>&1; then
  echo "   (no private mount namespace here: rendering from snapshot files instead)"
  render_from_files
fi
echo "== widget renders: six states × small/medium × light/dark (plus a stale status), $(ls "$out"/*.png 2>/dev/null | wc -l) PNG files in $out"
exit 0
