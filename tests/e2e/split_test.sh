#!/usr/bin/env bash
# End to end in the test world, through the real service's socket: split
# tunnelling. The same client programs (curl, python) sit inside
# /Applications/Direct.app, which the program list names, and at unlisted paths;
# all run as the same ordinary user, so only the executable's path tells them
# apart. A listed program leaves from the client's own address (TCP and UDP,
# both families), everything else goes through the server; a listed site leaves
# through the core's direct outbound, other sites through the server; an absent
# site list means the built-in one, an empty one nothing. A list that would take
# the probes out of the tunnel is refused. A fast switch with the same lists
# keeps them; other lists reconnect in full. With the kill switch on and the
# tunnel lost, the held adapter still sends listed programs direct (its
# direct-program rules come before its catch-all into the dead tunnel) and
# nothing else leaves.
#   split_test.sh BUILD_DIR
set -u
source "$(dirname "$0")/checks.sh"
e2e_enter --world "$0" "$@"

e2e_world_service
OTHER=$WORLD_OTHER_UID
as_user() { local u=$1; shift; setpriv --reuid="$u" --regid="$u" --clear-groups -- "$@"; }
adapter_pid() { world_processes | awk '$2=="sing-box"{print $1}'; }

# The program copies: Direct.app (listed), Other.app (not listed), and
# Linked.app, listed too but a symbolic link to a bundle elsewhere: the system
# names a program by the path it really runs from, which no rule lists.
world_program_copies
OTHER_DIR=$WORLD_OTHER_DIR
DIRECT_APP=/Applications/Direct.app
DIRECT_DIR=$DIRECT_APP/Contents/MacOS
LINKED_DIR=/Applications/Linked.app/Contents/MacOS
mkdir -p "$DIRECT_DIR" /private/tmp/elsewhere/Linked.app/Contents/MacOS
ln -s /private/tmp/elsewhere/Linked.app /Applications/Linked.app
for d in "$DIRECT_DIR" "$LINKED_DIR"; do cp /usr/bin/curl "$d/curl" && cp /usr/bin/python3 "$d/python3"; done
APPS='["/Applications/Direct.app","/Applications/Linked.app"]'

reach() { world_reach "$OTHER" "$1"; }
# fetch DIR URL [CURL...]: that copy of curl, as the ordinary user: "ip=… loc=…".
fetch() {
  local d=$1 url=$2
  shift 2
  as_user "$OTHER" "$d/curl" -sS --max-time 6 "$@" "$url" 2>/dev/null |
    awk -F= '$1=="ip"{ip=$2} $1=="loc"{loc=$2} END{if (ip != "") print "ip=" ip " loc=" loc}'
}
TUNNEL_DE="$WORLD_DE_IP/DE udp="
DIRECT="$WORLD_CLIENT_IP/RU udp=$WORLD_CLIENT_IP"
NOTHING="/ udp="
# site HOST: an ordinary program (not listed) to a site of the world by name, IPv4.
site() { fetch "$OTHER_DIR" "https://$1/cdn-cgi/trace" -4; }
AT_CLIENT="ip=$WORLD_CLIENT_IP loc=RU"
AT_DE="ip=$WORLD_DE_IP loc=DE"
AT_NL="ip=$WORLD_NL_IP loc=NL"
SHOP=${WORLD_SITE_HOSTS[0]} BUILTIN=${WORLD_SITE_HOSTS[1]}
NO_TRAFFIC="ipv4_tcp=0 ipv4_udp=0 ipv4_other=0 ipv6_tcp=0 ipv6_udp=0 ipv6_other=0"

# request ID COUNTRY EXTRA: a switchable connect to that server with fast switching.
request() {
  printf '{"id":%d,"cmd":"connect","config":%s,"profile":"%s","switchable":true,"fastSwitch":true,"serverHosts":["%s","%s"]%s}' \
    "$1" "$(cat "$WORLD_DIR/profile-$2.json")" "$2" "$WORLD_DE_HOST" "$WORLD_NL_HOST" "$3"
}
# connect ID COUNTRY EXTRA LOC: sends it and waits until connected there.
connect() {
  local st
  contains "connect $1 is accepted" '"ok":true' "$(ask "$(request "$1" "$2" "$3")")"
  st=$(wait_state owner_state "\"loc\":\"$4\"" 60) || failure "connect $1: not connected in $4: $st"
  contains "connect $1: connected" '"status":"connected"' "$st"
}
switches() { grep -c 'быстрое переключение подтверждено' "$LOG"; }

# --- lists in force: programs and a site ----------------------------------------
LISTS=",\"directApps\":$APPS,\"directDomains\":[\"$SHOP\"]"
connect 1 de "$LISTS" DE
adapter=$(adapter_pid)
world_leaks_reset
check "the same program elsewhere goes through the server" "$TUNNEL_DE" "$(reach "$OTHER_DIR")"
check "another site goes through the server" "$AT_DE" "$(site "${WORLD_TRACE_HOSTS[0]}")"
check "nothing of theirs left the client directly" "$NO_TRAFFIC" \
  "$(world_leaks | sed 's/ipv[46]_dns=[0-9]* //g; s/ total=.*//')"
check "the listed program leaves from the client's own address" "$DIRECT" "$(reach "$DIRECT_DIR")"
positive "the meter sees the listed program's TCP" ipv4_tcp "$(world_leaks)"
check "a symbolic link to a bundle elsewhere is not the listed bundle" "$TUNNEL_DE" "$(reach "$LINKED_DIR")"
check "the listed program over IPv6 leaves from the client's own address" "ip=$WORLD_CLIENT_IP6 loc=RU" \
  "$(fetch "$DIRECT_DIR" "$WORLD_TRACE_URL6")"
echo "measure: an unlisted program over IPv6 meanwhile: $(fetch "$OTHER_DIR" "$WORLD_TRACE_URL6" --max-time 3)"
# By name: the listed program's lookup is hijacked like everyone's and answered
# through the tunnel (the adapter's DNS rules come before the program rules);
# only the connection after it leaves directly.
# (A name nobody has looked up yet: the core keeps answers.)
world_dns_log_clear
check "the listed program by name leaves directly" "$AT_CLIENT" "$(fetch "$DIRECT_DIR" "https://$BUILTIN/cdn-cgi/trace" -4)"
lookups=$(world_dns_log | grep -w "$BUILTIN")
contains "its lookup reached the DNS server through the server" "$WORLD_DE_IP A $BUILTIN" "$lookups"
lacks "and not from the client's own address" "$WORLD_CLIENT_IP " "$lookups"
check "the listed site leaves from the client's own address" "$AT_CLIENT" "$(site "$SHOP")"
check "a built-in site not in the given list goes through the server" "$AT_DE" "$(site "$BUILTIN")"

# --- a site list that covers the probes' own host: refused, nothing changes -----
before=$(owner_state)
for probe_site in cloudflare.com "${WORLD_TRACE_HOSTS[1]}"; do
  out=$(ask "$(request 2 nl ",\"directApps\":$APPS,\"directDomains\":[\"$SHOP\",\"$probe_site\"]")")
  contains "a list with $probe_site is refused" '"code":"config_invalid"' "$out"
  contains "a list with $probe_site: why" \
    '"error":"config_invalid: сайт в исключениях уводит из туннеля проверку подключения"' "$out"
done
check "the refusals left the state as it was" "$before" "$(owner_state)"
check "and the adapter program" "$adapter" "$(adapter_pid)"

# --- a fast switch with the same lists keeps them -------------------------------
n=$(switches)
connect 3 nl "$LISTS" NL
check "the same lists: switched in place" "$((n + 1))" "$(switches)"
check "on the same adapter program" "$adapter" "$(adapter_pid)"
check "after the switch the listed program still leaves directly" "$DIRECT" "$(reach "$DIRECT_DIR")"
check "the same program elsewhere goes through the new server" "$WORLD_NL_IP/NL udp=" "$(reach "$OTHER_DIR")"
check "the listed site still leaves directly" "$AT_CLIENT" "$(site "$SHOP")"
check "another site goes through the new server" "$AT_NL" "$(site "${WORLD_TRACE_HOSTS[0]}")"

# --- other lists: a full reconnect ------------------------------------------------
n=$(switches)
connect 4 de ',"directApps":[],"directDomains":[]' DE
check "other lists: no switch in place" "$n" "$(switches)"
check "a new adapter program" "1" "$(a=$(adapter_pid); [ -n "$a" ] && [ "$a" != "$adapter" ] && echo 1)"
check "with an empty program list the program goes through the server" "$TUNNEL_DE" "$(reach "$DIRECT_DIR")"
check "with an empty site list the site goes through the server" "$AT_DE" "$(site "$SHOP")"
check "and so does a built-in site" "$AT_DE" "$(site "$BUILTIN")"

# --- no site list: the built-in one -----------------------------------------------
connect 5 de "" DE
check "without a site list a built-in site leaves directly" "$AT_CLIENT" "$(site "$BUILTIN")"
check "and a site of no list goes through the server" "$AT_DE" "$(site "$SHOP")"
check "nor is any program direct" "$TUNNEL_DE" "$(reach "$DIRECT_DIR")"

ask '{"id":6,"cmd":"disconnect"}' >/dev/null
wait_state owner_state '"status":"idle"' 30 >/dev/null || failure "not idle after disconnecting"
check "disconnecting leaves nothing" "" "$(world_leftovers)"

# --- faults: a program started before the adapter, a replaced program -----------
# Each waits for its go file, then fetches the trace by address itself: the
# process that makes the connection was running before the adapter came up.
early() {  # early DIR GO: prints the exit address the program saw
  as_user "$OTHER" "$1/python3" -c '
import os, socket, ssl, sys, time
go, ca, ip, host = sys.argv[1:5]
while not os.path.exists(go):
    time.sleep(0.05)
ctx = ssl.create_default_context(cafile=ca)
try:
    with socket.create_connection((ip, 443), timeout=6) as raw, ctx.wrap_socket(raw, server_hostname=host) as s:
        s.sendall(("GET /cdn-cgi/trace HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % host).encode())
        body = b""
        while chunk := s.recv(4096):
            body += chunk
    print(" ".join(l.strip() for l in body.decode().splitlines() if l.startswith(("ip=", "loc="))))
except OSError as e:
    print("error", e)' "$2" "$WORLD_CA" "$WORLD_TRACE_IP" "${WORLD_TRACE_HOSTS[0]}"
}
GO=/private/tmp/split-go
rm -f "$GO" "$GO.replaced"
early "$DIRECT_DIR" "$GO" >/private/tmp/split-early-direct 2>&1 &
e1=$!
early "$OTHER_DIR" "$GO" >/private/tmp/split-early-other 2>&1 &
e2=$!
# The third runs the listed bundle's python, whose file is then replaced by
# another program: the system still names the running program by its path.
early "$DIRECT_DIR" "$GO.replaced" >/private/tmp/split-early-replaced 2>&1 &
e3=$!
sleep 0.5
connect 7 de ",\"directApps\":$APPS,\"directDomains\":[]" DE
cp /usr/bin/curl "$DIRECT_DIR/python3.new" && mv "$DIRECT_DIR/python3.new" "$DIRECT_DIR/python3"
touch "$GO" "$GO.replaced"
wait "$e1" "$e2" "$e3"
check "a listed program started before the adapter leaves directly" "$AT_CLIENT" "$(cat /private/tmp/split-early-direct)"
check "an unlisted one started before it goes through the server" "$AT_DE" "$(cat /private/tmp/split-early-other)"
check "a listed program whose file was replaced meanwhile leaves directly" "$AT_CLIENT" \
  "$(cat /private/tmp/split-early-replaced)"
check "a different program now at the listed path leaves directly" "$AT_CLIENT" \
  "$(as_user "$OTHER" "$DIRECT_DIR/python3" -sS --max-time 6 --resolve "${WORLD_TRACE_HOSTS[0]}:443:$WORLD_TRACE_IP" \
    "$WORLD_TRACE_URL" 2>/dev/null | awk -F= '$1=="ip"{ip=$2} $1=="loc"{loc=$2} END{if (ip != "") print "ip=" ip " loc=" loc}')"
cp /usr/bin/python3 "$DIRECT_DIR/python3"
ask '{"id":8,"cmd":"disconnect"}' >/dev/null
wait_state owner_state '"status":"idle"' 30 >/dev/null || failure "not idle after the faults"

# --- kill switch on, tunnel lost: the held adapter keeps its program rules -------
KILL_REQ=$(printf '{"id":9,"cmd":"connect","config":%s,"profile":"de","kill":true,"directApps":["%s"],"directDomains":[]}' \
  "$(cat "$WORLD_DIR/profile-de.json")" "$DIRECT_APP")
contains "kill-switch connect is accepted" '"ok":true' "$(ask "$KILL_REQ")"
wait_state owner_state '"loc":"DE"' 60 >/dev/null || failure "kill-switch connect: not connected"
adapter=$(adapter_pid)
world_server_stop de
ask '{"id":10,"cmd":"recheck"}' >/dev/null
st=$(wait_state owner_state '"blocked":true' 60) || failure "never blocked: $st"
check "the adapter is held" "$adapter" "$(adapter_pid)"
world_leaks_reset
for i in 1 2; do check "held: an unlisted program reaches nothing ($i)" "$NOTHING" "$(reach "$OTHER_DIR")"; done
check "held: an ordinary site reaches nothing" "" "$(site "${WORLD_TRACE_HOSTS[0]}")"
check "held: none of their traffic left the client" "$NO_TRAFFIC" \
  "$(world_leaks | sed 's/ipv[46]_dns=[0-9]* //g; s/ total=.*//')"
check "held: the listed program still leaves directly" "$DIRECT" "$(reach "$DIRECT_DIR")"
leaks=$(world_leaks)
for k in ipv4_tcp ipv4_udp; do positive "held: the meter sees the listed program's $k" "$k" "$leaks"; done
world_server_start de
ask '{"id":11,"cmd":"recheck"}' >/dev/null
wait_state owner_state '"status":"connected"' 90 >/dev/null || failure "not reconnected"
check "recovered: the listed program still leaves directly" "$DIRECT" "$(reach "$DIRECT_DIR")"
check "recovered: the others go through the server" "$TUNNEL_DE" "$(reach "$OTHER_DIR")"

ask '{"id":12,"cmd":"disconnect"}' >/dev/null
wait_state owner_state '"status":"idle"' 30 >/dev/null || failure "not idle at the end"
check "the end leaves nothing" "" "$(world_leftovers)"

[ "$failed" = 0 ] || { echo "--- service log"; tail -60 "$LOG"; }
report
