#!/usr/bin/env bash
# veltrano.exe under Wine with its browser shell, against the local service stand-in, driven by
# Chromium (e2e.mjs): sign-in, the server list with measured latency, a setting kept across a
# restart (the store on RocksDB, its key in the Credential Manager), the logs screen, and ConnectVPN
# refused for the missing Wintun driver with nothing left behind. Everything runs in a namespace of
# its own that has a loopback and nothing else, so no packet can reach any other address; Wine's
# sockets are its wineserver's, so the test makes a Wine prefix of its own whose server it starts in
# there (and in which the Credential Manager starts empty).
# Desktop mode opens the page with a stand-in for msedge.exe, registered under App Paths. The
# session's end (wineboot --end-session, Windows' log-off and shutdown messages) ends the client in
# order, whatever its mode: veltrano.exe is a windowed program, which hears of it through a hidden
# window and never through a console.
# Usage: e2e.sh WINE_RUN VELTRANO_EXE DEVSERVICE FAKE_MSEDGE
WINE_RUN=$1
EXE=$2
DEVSERVICE=$3
FAKE_EDGE=$4
[[ $(id -u) -eq 0 ]] || { echo "the Wine end-to-end test needs root (a network namespace)" >&2; exit 1; }
# Alone among the namespace tests; the lock is not passed on (wineserver outlives its programs).
[[ -n ${WINE_E2E_LOCKED:-} ]] || exec env WINE_E2E_LOCKED=1 flock -o /tmp/veltrano-netns.lock bash "$0" "$@"
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../../tests/netns/common.sh"
netns_test vtn-wexe
WINE_PREFIX=$WORK/wine-prefix
[[ -x $DEVSERVICE ]] || fail "$DEVSERVICE not found: the Linux build (build/) makes it"
source "$here/../../../tests/netns/wine.sh"

NS=vtn-wexe-$$
NAMESPACES+=("$NS")
ip netns add "$NS"
ip -n "$NS" link set lo up
in_ns() { ip netns exec "$NS" "$@"; }
# The path as the Windows programs see it (Wine's drive Z: is /).
winpath() { printf 'Z:%s' "${1//\//\\}"; }
# wait_long SECONDS COMMAND...: as wait_until, for what waits on Wine starting a program.
wait_long() {
  local limit=$1
  shift
  for _ in $(seq $((limit * 10))); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  fail "timed out waiting for: $*"
}
ended() { ! kill -0 "$1" 2>/dev/null; }
end_session() {
  in_ns "$WINE_RUN" "$WINE_PREFIX" wineboot --end-session >"$WORK/end-session.log" 2>&1 ||
    fail "wineboot --end-session failed: $(cat "$WORK/end-session.log")"
}

CODE=246810
PAGE_PORT=8790
# One free beacon on the loopback; its web front on 443 is what the latency probe connects to.
jq -n --arg uapi "$WORK/no-beacon.sock" '{beacons: [
  {Code: "fra", City: "Frankfurt", Description: "Germany", IsFreemium: true, Protocols: [
    {Code: "wireguard", Host: "127.0.0.1", Port: 51820, Uapi: $uapi, ClientPool: "10.8.0.0/24", Dns: ["127.0.0.1"], Mtu: 1420}]}]}' \
  >"$WORK/beacons.json"
start_in "$NS" devservice "$DEVSERVICE" --listen 127.0.0.1:8787 --fixed-code "$CODE" --beacons "$WORK/beacons.json"
wait_until in_ns curl -sf http://127.0.0.1:8787/health/liveness
start_in "$NS" probe socat -u TCP-LISTEN:443,bind=127.0.0.1,reuseaddr,fork OPEN:/dev/null

step "Wine prefix"
in_ns "$WINE_RUN" "$WINE_PREFIX" wineboot --init >"$WORK/wineboot.log" 2>&1 || fail "wineboot failed"

step "headless run modes"
# /processmanager stays until it is ended from outside; the tunnel modes run beside it (they take
# no single-instance lock).
mkdir -p "$WORK/modes"
start_in "$NS" manager env -C "$WORK/modes" "$WINE_RUN" "$WINE_PREFIX" "$EXE" /processmanager
MANAGER_PID=$LAST_PID
cat >"$WORK/modes/wg.conf" <<CONF
[Interface]
PrivateKey = $(head -c 32 /dev/urandom | base64)
Address = 10.8.0.2/32
DNS = 10.8.0.1

[Peer]
PublicKey = $(head -c 32 /dev/urandom | base64)
AllowedIPs = 0.0.0.0/0
Endpoint = 127.0.0.1:51820
CONF
# args | exit status | texts its process log holds (";" between them)
while IFS='|' read -r args want texts; do
  status=0
  # shellcheck disable=SC2086 # the arguments are split on purpose
  in_ns env -C "$WORK/modes" "$WINE_RUN" "$WINE_PREFIX" "$EXE" $args >"$WORK/mode.log" 2>&1 || status=$?
  [[ $status -eq $want ]] || fail "veltrano.exe $args ended with $status, not $want: $(cat "$WORK/mode.log")"
  IFS=';' read -ra wanted <<<"$texts"
  for text in "${wanted[@]}"; do
    grep -qF -- "$text" "$WORK/mode.log" || fail "veltrano.exe $args did not log \"$text\": $(cat "$WORK/mode.log")"
  done
done <<'CASES'
/processtunnel|1|Missing config path for /processtunnel
/processtunnel missing.conf|1|Config file does not exist;missing.conf
/ProcessTunnel wg.conf|0|modes\\wg.conf;Tunnel process failed;WinTun driver not found;Tunnel process completed
CASES
kill -0 "$MANAGER_PID" 2>/dev/null || fail "/processmanager ended by itself: $(cat "$WORK/manager.log")"
end_session
wait_long 30 ended "$MANAGER_PID"
grep -q "Manager mode stopping" "$WORK/manager.log" || fail "/processmanager did not stop in order: $(cat "$WORK/manager.log")"

step "desktop mode: the page in an Edge app window"
in_ns "$WINE_RUN" "$WINE_PREFIX" reg add 'HKCU\Software\Microsoft\Windows\CurrentVersion\App Paths\msedge.exe' \
  /ve /d "$(winpath "$FAKE_EDGE")" /f >"$WORK/reg.log" 2>&1 || fail "cannot register the stand-in for msedge.exe"
mkdir -p "$WORK/desktop"
EDGE_RECORD=$WORK/desktop/edge.txt
DESKTOP=(env -C "$WORK/desktop" VELTRANO_DB_PATH="$(winpath "$WORK/desktop/store")"
  VELTRANO_FAKE_EDGE_RECORD="$(winpath "$EDGE_RECORD")" "$WINE_RUN" "$WINE_PREFIX" "$EXE")
edge_starts() { [[ $(wc -l <"$EDGE_RECORD") -eq $1 ]]; }
start_in "$NS" desktop "${DESKTOP[@]}"
DESKTOP_PID=$LAST_PID
wait_long 60 test -s "$EDGE_RECORD"
read -r edge_args <"$EDGE_RECORD"
[[ $edge_args =~ ^--app=(http://127\.0\.0\.1:[0-9]+/)#token=[A-Za-z0-9_-]{43}\ --window-size=390,700\ --user-data-dir=Z:.*\\EdgeProfile\ --no-first-run$ ]] ||
  fail "Edge was started with: $edge_args"
page=${BASH_REMATCH[1]}
in_ns curl -sf "$page" | grep -q '<div id="root">' || fail "the app window's address does not serve the page"
# A second launch hands over and ends; the running client opens its window again.
in_ns "${DESKTOP[@]}" >"$WORK/second.log" 2>&1 || fail "the second launch ended with status $?"
wait_long 30 edge_starts 2
kill -0 "$DESKTOP_PID" 2>/dev/null || fail "the first instance ended with the second launch"
# Closing the window (the first Edge process ending) quits the client, with status 0.
touch "$EDGE_RECORD.close"
for _ in $(seq 300); do kill -0 "$DESKTOP_PID" 2>/dev/null || break; sleep 0.1; done
kill -0 "$DESKTOP_PID" 2>/dev/null && fail "the client stayed after its window closed"
wait "$DESKTOP_PID" || fail "the client ended with status $? after its window closed"
grep -q "Second instance detected, showing existing window" "$WORK/desktop.log" || fail "the first instance did not hear the second launch"
# The session's end quits the client in order and closes its window.
rm "$EDGE_RECORD.close"
start_in "$NS" desktop-ending "${DESKTOP[@]}"
DESKTOP_PID=$LAST_PID
wait_long 60 edge_starts 3
end_session
wait_long 30 ended "$DESKTOP_PID"
grep -q "Application shutdown complete" "$WORK/desktop-ending.log" ||
  fail "the client did not shut down in order at the session's end: $(cat "$WORK/desktop-ending.log")"

# The client's working directory holds its logs (a build-tree run); the store goes beside them.
mkdir -p "$WORK/client"
STORE=$(winpath "$WORK/client/store")
start_client() {
  start_in "$NS" "veltrano-$1" env -C "$WORK/client" VELTRANO_SHELL=browser VELTRANO_BROWSER_PORT=$PAGE_PORT \
    VELTRANO_DB_PATH="$STORE" "$WINE_RUN" "$WINE_PREFIX" "$EXE"
  CLIENT_PID=$LAST_PID
  for _ in $(seq 600); do
    URL=$(grep -o 'http://127.0.0.1:[0-9]*/#token=[A-Za-z0-9_-]*' "$WORK/veltrano-$1.log" | head -1 || true)
    [[ -n $URL ]] && return 0
    kill -0 "$CLIENT_PID" 2>/dev/null || fail "veltrano.exe ended before serving its page"
    sleep 0.1
  done
  fail "veltrano.exe did not serve its page"
}
# The page's Quit ends the client in order, with status 0.
client_ended() {
  for _ in $(seq 600); do
    kill -0 "$CLIENT_PID" 2>/dev/null || { wait "$CLIENT_PID" || fail "veltrano.exe ended with status $?"; return 0; }
    sleep 0.1
  done
  fail "veltrano.exe did not end after Quit"
}
driver() {
  in_ns env VELTRANO_E2E_URL="$URL" VELTRANO_E2E_PROFILE="$WORK/profile" VELTRANO_E2E_CODE=$CODE \
    VELTRANO_E2E_LOG="$WORK/client/core/logs/log.bin" \
    node "$here/e2e.mjs" "$1" || fail "the $1 run of the page failed"
}

step "first run"
start_client first
driver first
client_ended
# Wine makes no adapters: the namespace still has its loopback alone, as before the connect.
[[ $(ip -n "$NS" -o link show | wc -l) -eq 1 ]] || fail "an interface was left in the namespace: $(ip -n "$NS" -o link show)"
grep -q "WinTun driver not found" "$WORK/veltrano-first.log" || fail "the client's log does not give the reason"

step "restarted"
start_client restarted
driver restarted
client_ended

# The store's key is the Credential Manager's generic credential (Wine keeps it in the registry,
# written out when its server ends).
end_wine
grep -q 'Credential Manager\\\\Generic: VeltranoVPN:' "$WINE_PREFIX/user.reg" || fail "the store's key is not in the Credential Manager"
echo "wine e2e: all passed"
