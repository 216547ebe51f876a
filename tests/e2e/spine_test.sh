#!/usr/bin/env bash
# End to end: the real service for one owner in the sandbox, reached by the
# owner, by root and by a stranger; a second service; a crashed service's socket;
# adapter names; an orderly stop on SIGTERM.
set -u
source "$(dirname "$0")/checks.sh"
e2e_enter "$0" "$@"

ip tuntap add utun200 mode tun
ip tuntap add utun201 mode tun
sandbox_start_service "$BIN" || { echo "service did not start"; cat /private/tmp/service.stderr; exit 1; }

check "socket owner and mode" "501:501 600 socket" "$(stat -c '%u:%g %a %F' "$SOCK")"
contains "adapter name skips taken ones" "интерфейс utun202" "$(cat "$LOG")"

out=$(sandbox_as 501 "$PY" "$CLIENT" "$SOCK" '{"id":1,"cmd":"hello"}')
check "first line" '{"ok":true,"event":"state","state":{"revision":0,"status":"idle","attempt":0}}' "$(sed -n 1p <<<"$out")"
check "hello" '{"id":1,"ok":true,"result":{"desktopFeatures":true,"desktopUpdate":true,"fastSwitch":true,"protocol":"1","service":"0.4.39"},"state":{"revision":0,"status":"idle","attempt":0}}' "$(sed -n 2p <<<"$out")"

refusal='{"ok":false,"error":"клиент не прошёл проверку","code":"forbidden"}'
out=$("$PY" "$CLIENT" "$SOCK" --eof)
check "root refused" "$refusal
<eof>" "$out"
out=$(sandbox_as "$SANDBOX_OTHER_UID" "$PY" "$CLIENT" "$SOCK" --eof 2>&1)
contains "stranger cannot open the socket" "PermissionError" "$out"
# The peer check stands even when the file mode would let a stranger in.
chmod 0666 "$SOCK"
out=$(sandbox_as "$SANDBOX_OTHER_UID" "$PY" "$CLIENT" "$SOCK" --eof 2>&1)
chmod 0600 "$SOCK"
check "stranger refused" "$refusal
<eof>" "$out"
contains "refusal logged" "ipc: отказ клиенту: UID клиента не совпадает с владельцем VESK" "$(cat "$LOG")"

out=$("$BIN" macos-service --owner-uid 501 2>&1); status=$?
check "second service" "служба macOS: служба этого пользователя уже запущена 1" "$out $status"

# A crashed service leaves its socket behind; the next one replaces it.
kill -KILL "$SERVICE_PID"; wait "$SERVICE_PID" 2>/dev/null
check "leftover socket" "socket" "$(stat -c '%F' "$SOCK")"
sandbox_start_service "$BIN" || { echo "restart failed"; cat /private/tmp/service.stderr; exit 1; }
out=$(sandbox_as 501 "$PY" "$CLIENT" "$SOCK" '{"id":2,"cmd":"status"}')
check "restarted service answers" '{"id":2,"ok":true,"state":{"revision":0,"status":"idle","attempt":0}}' "$(sed -n 2p <<<"$out")"

# SIGTERM with a client connected: the client sees the end, the service exits 0.
sandbox_as 501 "$PY" "$CLIENT" "$SOCK" --eof >/private/tmp/held.out 2>&1 &
held=$!
for _ in $(seq 1 50); do [ -s /private/tmp/held.out ] && break; sleep 0.05; done
kill -TERM "$SERVICE_PID"
wait "$SERVICE_PID"; status=$?
wait "$held"
check "stop status" 0 "$status"
check "held client saw the end" "<eof>" "$(tail -n1 /private/tmp/held.out)"
contains "stop logged" "служба останавливается" "$(cat "$LOG")"
check "socket removed" "no" "$([ -e "$SOCK" ] && echo yes || echo no)"
check "lock kept" "yes" "$([ -e "$SOCK.lock" ] && echo yes || echo no)"

report
