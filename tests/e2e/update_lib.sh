# The world of the update tests, on top of the sandbox (sandbox.sh): a Mac-like
# root of its own in which /Applications and /Library lie on one file system (so
# that the bundle swap is one rename, as on a Mac's volume), the macOS tools as
# fakes at their macOS paths, the update mirrors on loopback under their real
# names with a test CA the system trusts, and a release signing key patched into
# the builds. Everything runs in a PID namespace of its own: when the test ends,
# every daemon it started (services, mirrors, apps) ends with it.
#
# Outer use, inside the sandbox:   macroot_enter SCRIPT BIN FAKE_MACTOOLS FAKE_APP [ARGS...]
#   reruns SCRIPT as /opt/vesk/SCRIPT inside the root with VESK_MACROOT=1 and the
#   programs at /opt/vesk/{vesk-service,vesk-fake-mactools,vesk-fake-app}.
# Inner use: the helpers below.
# A test begins
#   set -u
#   source "$(dirname "$0")/update_lib.sh"
#   update_enter "$0" "$@"
# and then runs inside the root, with the service program in BIN and the checks
# of checks.sh.

source "$(dirname "${BASH_SOURCE[0]}")/checks.sh"
MR=/private/macroot
MIRROR_HOSTS=(updates.vesk.app updates-eu.vesk.app vesk-mirror.net)
OPT=/opt/vesk
UPD_ROOT="/Library/Application Support/VESK/updates"
SOCK=/var/run/vesk/501.sock

# update_enter SCRIPT BIN FAKE_MACTOOLS FAKE_APP [ARGS...]: outside the root, enters
# the sandbox, reruns SCRIPT inside the root and exits with its status; inside,
# returns.
update_enter() {
  if [ "${VESK_MACROOT:-}" != 1 ]; then
    e2e_enter "$@"
    macroot_enter "$@"
    exit $?
  fi
  BIN=$2
}

macroot_enter() {
  local script=$1 bin=$2 tools=$3 app=$4
  shift 4
  local here
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  mkdir -p $MR
  mount -t tmpfs -o mode=0755 tmpfs $MR
  mkdir -p $MR/{usr,etc,dev,proc,opt/vesk,Library,Applications,private/var/run,private/tmp,.ov/up,.ov/work}
  mount --rbind /usr $MR/usr
  mount -t overlay overlay -o lowerdir=/usr/bin,upperdir=$MR/.ov/up,workdir=$MR/.ov/work $MR/usr/bin
  local t
  for t in launchctl codesign plutil open chmod ps; do
    rm -f "$MR/usr/bin/$t"
    cp "$tools" "$MR/usr/bin/$t"
  done
  mkdir -p $MR/usr/bin/mactools.d
  echo "$SANDBOX_OWNER_UID" >$MR/usr/bin/mactools.d/gui-sessions
  mount --rbind /etc $MR/etc
  mount --rbind /dev $MR/dev
  local l
  for l in bin lib lib64 sbin; do [ -e /$l ] && ln -s usr/$l $MR/$l; done
  ln -s private/var $MR/var
  ln -s private/tmp $MR/tmp
  /usr/bin/chmod 1777 $MR/private/tmp
  /usr/bin/chmod 0755 $MR/private $MR/private/var $MR/private/var/run $MR/Library $MR/Applications
  chown 0:1 $MR/private/var/run
  mkdir -p "$MR/Library/Application Support/VESK" $MR/Library/LaunchDaemons
  /usr/bin/chmod 0755 "$MR/Library/Application Support" "$MR/Library/Application Support/VESK" $MR/Library/LaunchDaemons

  # The mirror hosts on loopback, and a CA of this run that the system trusts.
  local ca=$MR/opt/vesk/ca
  mkdir -p $ca
  {
    grep -v 'vesk' /etc/hosts
    echo "127.0.0.1 ${MIRROR_HOSTS[0]}"
    echo "127.0.0.2 ${MIRROR_HOSTS[1]}"
    echo "127.0.0.3 ${MIRROR_HOSTS[2]}"
  } >$ca/hosts
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=vesk test CA" \
    -keyout $ca/ca.key -out $ca/ca.pem 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=${MIRROR_HOSTS[0]}" \
    -keyout $ca/server.key -out $ca/server.csr 2>/dev/null
  printf 'subjectAltName=DNS:%s,DNS:%s,DNS:%s\n' "${MIRROR_HOSTS[@]}" >$ca/ext
  openssl x509 -req -in $ca/server.csr -CA $ca/ca.pem -CAkey $ca/ca.key -CAcreateserial -days 2 \
    -extfile $ca/ext -out $ca/server.pem 2>/dev/null
  mount --bind $ca/hosts $MR/etc/hosts
  mount --bind $ca/ca.pem $MR/etc/ssl/certs/ca-certificates.crt

  cp "$bin" $MR/opt/vesk/vesk-service
  cp "$tools" $MR/opt/vesk/vesk-fake-mactools
  cp "$app" $MR/opt/vesk/vesk-fake-app
  cp "$here"/update_*.sh "$here"/update_*.py "$here"/client.py "$here"/checks.sh $MR/opt/vesk/
  [ -e "$MR/opt/vesk/$(basename "$script")" ] || cp "$script" $MR/opt/vesk/
  /usr/bin/chmod 0755 $MR/opt $MR/opt/vesk
  unshare --pid --fork --mount-proc=$MR/proc -- chroot $MR /usr/bin/env -i PATH=/usr/bin:/bin:/usr/sbin:/sbin \
    HOME=/root VESK_MACROOT=1 SANDBOX_OWNER_UID="$SANDBOX_OWNER_UID" \
    /bin/bash "$OPT/$(basename "$script")" "$OPT/vesk-service" "$OPT/vesk-fake-mactools" "$OPT/vesk-fake-app" "$@"
}

# ---- inside the root ----
# (The checks and `report` come from checks.sh, which the test sources first.)

# ask JSON: one request as the owner; prints the answer line.
ask() {
  setpriv --reuid=501 --regid=501 --clear-groups -- /usr/bin/python3 $OPT/client.py $SOCK "$1" 2>/dev/null | tail -n 1
}
field() {  # field JSONLINE PYEXPR
  /usr/bin/python3 -c 'import json,sys; d=json.loads(sys.argv[1]); print(eval(sys.argv[2]))' "$1" "$2" 2>/dev/null
}
# wait_for SECONDS CMD...: polls every 50 ms until CMD succeeds.
wait_for() {
  local limit=$1 i
  shift
  for i in $(seq 1 $((limit * 20))); do "$@" && return 0; sleep 0.05; done
  return 1
}
hello_version() { field "$(ask '{"id":1,"cmd":"hello"}')" 'd["result"]["service"]'; }
serves() { [ "$(hello_version)" = "$1" ]; }

RELEASES=/private/releases
MIRROR_ROOT=/private/mirror
KEY=$RELEASES/key
OTHER_KEY=$RELEASES/other-key

world_setup() {
  mkdir -p $RELEASES $MIRROR_ROOT/win/updates $MIRROR_ROOT/.faults
  PUB=$(/usr/bin/python3 $OPT/update_sign.py keygen $KEY)
  /usr/bin/python3 $OPT/update_sign.py keygen $OTHER_KEY >/dev/null
  /usr/bin/python3 $OPT/update_mirror.py $MIRROR_ROOT $OPT/ca/server.pem $OPT/ca/server.key \
    127.0.0.1=${MIRROR_HOSTS[0]} 127.0.0.2=${MIRROR_HOSTS[1]} 127.0.0.3=${MIRROR_HOSTS[2]} >/private/mirror.out 2>&1 &
  wait_for 10 grep -q ready /private/mirror.out || { echo "mirror did not start"; cat /private/mirror.out; return 1; }
}

# release VERSION [installer-fails|-] [PADDING_MIB]: builds it into $RELEASES/VERSION.
release() {
  mkdir -p $RELEASES/$1
  bash $OPT/update_release.sh $OPT/vesk-service $OPT/vesk-fake-app "$1" "$PUB" $RELEASES/$1 ${2:--} ${3:-0} >/dev/null
}
# publish VERSION [KEYFILE]: the mirrors serve that release and its manifest.
publish() {
  local v=$1 key=${2:-$KEY}
  cp $RELEASES/$v/VESK-$v-macOS-arm64.tar.gz $MIRROR_ROOT/win/updates/
  /usr/bin/python3 $OPT/update_sign.py manifest $key "$v" $RELEASES/$v/VESK-$v-macOS-arm64.tar.gz \
    $MIRROR_ROOT/win/updates/manifest.json
}
fault() { echo "$2" >$MIRROR_ROOT/.faults/$1; }
clear_faults() { rm -f $MIRROR_ROOT/.faults/*; }

# install VERSION: the product as its installer leaves it, service running.
install_product() {
  local v=$1
  rm -rf /Applications/VESK.app
  cp -a $RELEASES/$v/VESK.app /Applications/VESK.app
  bash /Applications/VESK.app/Contents/Resources/macos/install-helper.sh install /Applications/VESK.app 501
  wait_for 10 serves "$v"
}
restart_service() {
  /bin/launchctl bootout system/app.vesk.macos.service
  /bin/launchctl bootstrap system /Library/LaunchDaemons/app.vesk.macos.service.plist
  wait_for 10 serves "$1"
}
app_version() { /usr/bin/plutil -extract CFBundleShortVersionString raw -o - /Applications/VESK.app/Contents/Info.plist; }
helper_version() { "/Library/Application Support/VESK/helper/vesk-service" version; }
# The one whole version installed and serving, or a description of the mix.
installed_state() {
  echo "app=$(app_version) helper=$(helper_version) serving=$(hello_version)"
}
jobs_left() { ls "$UPD_ROOT" 2>/dev/null | grep -c '^job-'; }

# start_app: the owner's app stand-in, as the owner in their session; prints its pid.
start_app() {
  setpriv --reuid=501 --regid=501 --clear-groups -- /usr/bin/env -i HOME=/private/tmp \
    /Applications/VESK.app/Contents/MacOS/VESK --hidden >/dev/null 2>&1 &
  echo $!
}
app_log() { cat /private/tmp/.vesk-fake-app/log 2>/dev/null; }
# pid_by_cmdline PATTERN: the pid of the first process whose command line (its
# arguments joined by spaces) matches the grep pattern; fails when none does.
pid_by_cmdline() {
  local p
  for p in /proc/[0-9]*; do
    if { tr '\0' ' ' <$p/cmdline; } 2>/dev/null | grep -q -- "$1"; then
      basename $p
      return 0
    fi
  done
  return 1
}
apply_pid() { pid_by_cmdline "^$UPD_ROOT/job-[0-9]*/broker apply-desktop-update"; }

# kill_tree PID: a crash of the process and of the tools it is running (as a power
# loss would end them too); daemons it had handed to launchd are not its own, and
# a launchctl request in flight is launchd's to finish, so those are spared.
kill_tree() {
  local root=$1 p pids
  kill -STOP "$root" 2>/dev/null || return 0
  pids="$root"
  local grew=1
  while [ $grew = 1 ]; do
    grew=0
    for p in /proc/[0-9]*; do
      local pid=${p#/proc/} ppid
      ppid=$({ awk '{print $4}' "$p/stat"; } 2>/dev/null)
      if [[ " $pids " == *" $ppid "* ]] && [[ " $pids " != *" $pid "* ]] &&
        ! { tr '\0' '\n' <"$p/cmdline" | head -n 1 | grep -q 'launchctl$'; } 2>/dev/null; then
        kill -STOP "$pid" 2>/dev/null
        pids="$pids $pid"
        grew=1
      fi
    done
  done
  kill -KILL $pids 2>/dev/null
}
