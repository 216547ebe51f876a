#!/usr/bin/env bash
# Builds a release of the project's own build as the release tooling would:
#   update_release.sh BIN FAKE_APP VERSION PUBKEY OUTDIR [installer-fails|-] [PADDING_MIB]
# OUTDIR/VESK.app: the app stand-in, the service program (this build with its
# version and release key set to VERSION and PUBKEY, strings of equal length
# replaced in the binary), a core of stubs, the helper installer; signed with the
# test signature; packed as OUTDIR/VESK-VERSION-macOS-arm64.tar.gz.
set -eu
BIN=$1 APP=$2 VERSION=$3 PUB=$4 OUT=$5 MODE=${6:-} PAD=${7:-0}
B=$OUT/VESK.app
rm -rf "$B"
mkdir -p "$B/Contents/MacOS" "$B/Contents/Resources/helper/core" "$B/Contents/Resources/macos"
cat >"$B/Contents/Info.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
	<key>CFBundleExecutable</key>
	<string>VESK</string>
	<key>CFBundleShortVersionString</key>
	<string>$VERSION</string>
</dict>
</plist>
PLIST
cp "$APP" "$B/Contents/MacOS/VESK"
/usr/bin/python3 - "$BIN" "$B/Contents/Resources/helper/vesk-service" "$VERSION" "$PUB" <<'PY'
import sys
src, dst, version, pub = sys.argv[1:5]
data = open(src, "rb").read()
old_version, old_key = b"0.4.39", b"ZFIPD+c+/cDEP9QQXeY4/O3R4L6RAMmm/61mS5zqUJk="
assert len(version) == len(old_version) and len(pub) == len(old_key)
assert data.count(old_key) >= 1 and data.count(old_version) >= 1
data = data.replace(old_version, version.encode()).replace(old_key, pub.encode())
open(dst, "wb").write(data)
PY
for f in xray sing-box; do printf '#!/bin/sh\nexit 0\n' >"$B/Contents/Resources/helper/core/$f"; done
: >"$B/Contents/Resources/helper/core/geoip.dat"
: >"$B/Contents/Resources/helper/core/geosite.dat"
# Incompressible bulk for download benchmarks.
[ "$PAD" -gt 0 ] && head -c "$((PAD * 1048576))" /dev/urandom >"$B/Contents/Resources/padding.bin"
FAIL=""
[ "$MODE" = installer-fails ] && FAIL="echo 'installer: refused' >&2; exit 3"
cat >"$B/Contents/Resources/macos/install-helper.sh" <<SH
#!/bin/bash
# Installs the helper and the service's launch definition, then starts the service.
set -eu
[ "\$1" = install ] || exit 64
bundle=\$2 owner=\$3
# A test stops the apply here, right after it recorded the helper phase.
while [ -e /private/tmp/.vesk-installer-hold ]; do sleep 0.02; done
$FAIL
helper="/Library/Application Support/VESK/helper"
plist=/Library/LaunchDaemons/app.vesk.macos.service.plist
/bin/launchctl bootout system/app.vesk.macos.service >/dev/null 2>&1 || true
rm -rf "\$helper"
mkdir -p "\$helper"
cp -R "\$bundle/Contents/Resources/helper/." "\$helper/"
printf '{"ownerUid":%s}' "\$owner" >"\$helper/installed.json"
find "\$helper" -type d -exec /bin/chmod 0755 {} +
/bin/chmod 0644 "\$helper/installed.json" "\$helper/core/geoip.dat" "\$helper/core/geosite.dat"
/bin/chmod 0755 "\$helper/vesk-service" "\$helper/core/xray" "\$helper/core/sing-box"
cat >"\$plist.new" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
	<key>Label</key>
	<string>app.vesk.macos.service</string>
	<key>ProgramArguments</key>
	<array>
		<string>\$helper/vesk-service</string>
		<string>macos-service</string>
		<string>--owner-uid</string>
		<string>\$owner</string>
	</array>
	<key>RunAtLoad</key>
	<true/>
</dict>
</plist>
PLIST
/bin/chmod 0644 "\$plist.new"
mv "\$plist.new" "\$plist"
/bin/launchctl bootstrap system "\$plist"
SH
find "$B" -type d -exec /bin/chmod 0755 {} +
find "$B" -type f -exec /bin/chmod 0644 {} +
/bin/chmod 0755 "$B/Contents/MacOS/VESK" "$B/Contents/Resources/helper/vesk-service" \
  "$B/Contents/Resources/helper/core/xray" "$B/Contents/Resources/helper/core/sing-box" \
  "$B/Contents/Resources/macos/install-helper.sh"
/usr/bin/codesign -s - "$B"
/bin/chmod 0755 "$B/Contents/_CodeSignature"
/bin/chmod 0644 "$B/Contents/_CodeSignature/CodeResources"
tar -C "$OUT" -czf "$OUT/VESK-$VERSION-macOS-arm64.tar.gz" VESK.app
