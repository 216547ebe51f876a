#!/usr/bin/env bash
# End to end: "connect" requests the service refuses before anything starts, each
# leaving the published state as it was, and one it accepts, through the real
# service's socket in the sandbox.
set -u
source "$(dirname "$0")/checks.sh"
e2e_enter "$0" "$@"
# field JSON EXPR: evaluates EXPR on the decoded line v; a tuple prints space-separated.
field() {
  "$PY" -c 'import json,sys; v=json.loads(sys.argv[1]); r=eval(sys.argv[2]); print(" ".join(map(str,r)) if isinstance(r,tuple) else r)' "$1" "$2"
}

sandbox_start_service "$BIN" || { echo "service did not start"; cat /private/tmp/service.stderr; exit 1; }

profile='{"remarks":"Германия","outbounds":[{"protocol":"vless","tag":"proxy","settings":{"vnext":[{"address":"192.0.2.7","port":443,"users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811","encryption":"none"}]}]}}]}'
name256=$(printf 'ж%.0s' $(seq 1 256))
name257=${name256}ж
before=$(ask_lines '{"id":1,"cmd":"status"}' | sed -n 2p)
# Split-tunnel lists at and past their limits.
long_app="/Applications/$(printf 'a%.0s' $(seq 1 1007)).app"  # 1025 bytes
apps31=$(for i in $(seq 1 31); do printf '"/Applications/A%d.app",' "$i"; done)
sites51=$(for i in $(seq 1 51); do printf '"s%d.example",' "$i"; done)

while IFS='|' read -r label request code prefix; do
  out=$(ask_lines "$request" | sed -n 2p)
  check "$label: code" "$code" "$(field "$out" 'v.get("code")')"
  got=$(field "$out" 'v.get("error","")')
  check "$label: text" "$prefix" "${got:0:${#prefix}}"
  check "$label: state untouched" "$before" "$(ask_lines '{"id":1,"cmd":"status"}' | sed -n 2p)"
done <<EOF_CASES
name of 257 letters|{"id":2,"cmd":"connect","config":$profile,"profile":"$name257"}|config_invalid|config_invalid: слишком длинное имя профиля
no proxy server|{"id":2,"cmd":"connect","config":{"outbounds":[{"protocol":"freedom","tag":"direct"}]},"profile":"x"}|config_stub|config_stub: 
relative program path|{"id":2,"cmd":"connect","config":$profile,"directApps":["Applications/App.app"]}|config_invalid|config_invalid: 
bad program to block|{"id":2,"cmd":"connect","config":$profile,"killApps":["nonsense"]}|config_invalid|config_invalid: 
bad server host|{"id":2,"cmd":"connect","config":$profile,"serverHosts":["a b"]}|config_invalid|config_invalid: 
program path with ..|{"id":2,"cmd":"connect","config":$profile,"directApps":["/Applications/../Direct.app"]}|config_invalid|config_invalid: неверный путь программы
relative bundle path|{"id":2,"cmd":"connect","config":$profile,"directApps":["Direct.app"]}|config_invalid|config_invalid: выберите exe или приложение macOS
bundle path with a trailing slash|{"id":2,"cmd":"connect","config":$profile,"directApps":["/Applications/Direct.app/"]}|config_invalid|config_invalid: выберите exe или приложение macOS
program path with NUL|{"id":2,"cmd":"connect","config":$profile,"directApps":["/Applications/Di\u0000rect.app"]}|config_invalid|config_invalid: неверный путь программы
program path with a line feed|{"id":2,"cmd":"connect","config":$profile,"directApps":["/Applications/Di\nrect.app"]}|config_invalid|config_invalid: неверный путь программы
program path with a carriage return|{"id":2,"cmd":"connect","config":$profile,"directApps":["/Applications/Di\rrect.app"]}|config_invalid|config_invalid: неверный путь программы
program path of 1025 bytes|{"id":2,"cmd":"connect","config":$profile,"directApps":["$long_app"]}|config_invalid|config_invalid: неверный путь программы
31 direct programs|{"id":2,"cmd":"connect","config":$profile,"directApps":[${apps31%,}]}|config_invalid|config_invalid: не больше 30 программ
program to block with ..|{"id":2,"cmd":"connect","config":$profile,"kill":true,"killApps":["/Applications/x/../Blocked.app"]}|config_invalid|config_invalid: неверный путь программы
IPv4 literal as a site|{"id":2,"cmd":"connect","config":$profile,"directDomains":["192.0.2.7"]}|config_invalid|config_invalid: неверный домен в исключениях
IPv6 literal as a site|{"id":2,"cmd":"connect","config":$profile,"directDomains":["2001:db8::7"]}|config_invalid|config_invalid: неверный домен в исключениях
site label beginning with a hyphen|{"id":2,"cmd":"connect","config":$profile,"directDomains":["-shop.example"]}|config_invalid|config_invalid: неверный домен в исключениях
site label with an underscore|{"id":2,"cmd":"connect","config":$profile,"directDomains":["my_shop.example"]}|config_invalid|config_invalid: неверный домен в исключениях
single-label site|{"id":2,"cmd":"connect","config":$profile,"directDomains":["localhost"]}|config_invalid|config_invalid: неверный домен в исключениях
51 sites|{"id":2,"cmd":"connect","config":$profile,"directDomains":[${sites51%,}]}|config_invalid|config_invalid: не больше 50 сайтов в исключениях
a site covering the trace endpoint|{"id":2,"cmd":"connect","config":$profile,"directDomains":["CloudFlare.com."]}|config_invalid|config_invalid: сайт в исключениях уводит из туннеля проверку подключения
a site that is the resolver's trace name|{"id":2,"cmd":"connect","config":$profile,"directDomains":["one.one.one.one"]}|config_invalid|config_invalid: сайт в исключениях уводит из туннеля проверку подключения
EOF_CASES

# Accepted: the longest name, and the expected countries cleaned. The sandbox's
# core is a stand-in that exits at once, so the attempt then fails by itself.
out=$(ask_lines --events 2 "{\"id\":3,\"cmd\":\"connect\",\"config\":$profile,\"profile\":\"$name256\",\"expect\":[\" ru\",\"de \",\"RUS\",\"r1\",\"ru\"]}")
answer=$(grep '"id":3' <<<"$out")
check "accepted" "True 1" "$(field "$answer" 'v["ok"], v["result"]["attempt"]')"
connecting=$(grep '"status":"connecting"' <<<"$out" | head -1)
check "cleaned countries" "['RU', 'DE', 'RU']" "$(field "$connecting" 'v["state"]["expect"]')"
check "stage" "prepare" "$(field "$connecting" 'v["state"]["stage"]')"
for _ in $(seq 1 100); do
  st=$(ask_lines '{"id":4,"cmd":"status"}' | sed -n 2p)
  [ "$(field "$st" 'v["state"]["status"]')" != connecting ] && break
  sleep 0.1
done
check "stand-in core fails the attempt" "error core_start" "$(field "$st" 'v["state"]["status"], v["state"]["error"]["code"]')"
diag=$(sandbox_as "$SANDBOX_OWNER_UID" "$BIN" ctl diagnostics)
check "diagnostics begin with the failed core's output" "— xray —" "$(field "$diag" 'v["result"][0]')"
out=$(ask_lines '{"id":5,"cmd":"disconnect"}' | grep '"id":5')
check "disconnect" "idle" "$(field "$out" 'v["state"]["status"]')"

report
