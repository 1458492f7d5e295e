#!/usr/bin/env bash
# The installed split, in the world of tests/world/world.sh: the Debian package is built from the
# build tree and unpacked (dpkg-deb -x) into a directory of the test; from there the manager service
# runs as root in the client namespace with its socket in that directory, and the window (browser
# shell) runs as uid 65534 with a group the service allows, and drives WireGuard and Shadowsocks
# through it against the world's beacons (tun2socks found where the package puts it). The desktop
# window, as the same user on an Xvfb screen, renders against the service; its screenshot is kept
# in VELTRANO_SCREENSHOT_DIR when that is set. Then: a caller outside the group is refused; killing the window leaves the
# tunnel with the service and a new window sees it; killing the service while it blocks keeps the
# block and its restart adopts it; SIGTERM with nothing wanted leaves nothing behind.
#
# Usage: manager_netns_test.sh BUILD_DIR
set -euo pipefail
[[ $(id -u) -eq 0 ]] || { echo "the manager test needs root (network namespaces, TUN devices)" >&2; exit 1; }
BUILD_DIR=$(cd "$1" && pwd)
WORLD_BIN=$BUILD_DIR/bin
WORLD_TAG=m$$
source "$(dirname "$0")/../world/world.sh"
source "$(dirname "$0")/../world/client_bridge.sh"
WORLD_NS=vp-world-$WORLD_TAG
CLIENT_NS=vp-client-$WORLD_TAG

PAGE_PORT=8792
ROUTE_PROTOCOL=86           # the route protocol number the client marks its routes with
USER_ID=65534
ALLOWED_GROUP=users         # a group of every Debian system, standing in for the package's own
ALLOWED_GID=$(getent group "$ALLOWED_GROUP" | cut -d: -f3)
RUN_DIR=$(mktemp -d /tmp/vp-manager-XXXXXX)
SOCKET=$RUN_DIR/run/manager.sock
PACKAGE_ROOT=$RUN_DIR/package
APP_DIR=$PACKAGE_ROOT/usr/bin
USER_HOME=$RUN_DIR/user
MANAGER_PID=
WINDOW_PID=
SCREENSHOT_DIR=${VELTRANO_SCREENSHOT_DIR:-$RUN_DIR}

fail() {
  echo "FAIL: $*" >&2
  echo "--- client namespace: links, routes, nftables" >&2
  { in_client ip -br link; in_client ip route; in_client nft list tables; } >&2 2>/dev/null || true
  echo "--- manager log (last 40 lines)" >&2
  tail -40 "$RUN_DIR/manager.log" >&2 || true
  echo "--- window log (last 40 lines)" >&2
  tail -40 "$RUN_DIR/window.log" >&2 || true
  exit 1
}
step() { echo "--- $*"; }

manager_down() {
  local status=$?
  rm -rf "/etc/netns/$CLIENT_NS"
  world_down
  rm -rf "$RUN_DIR"
  return $status
}
trap manager_down EXIT INT TERM

# The package's files where uid 65534 can run them: usr/bin/veltrano, usr/lib/veltrano/tun2socks.
install_programs() {
  chmod 755 "$RUN_DIR"
  local deb
  deb=$("$(dirname "$0")/../../packaging/build-deb.sh" "$BUILD_DIR" "$RUN_DIR") || fail "the package was not built"
  dpkg-deb -x "$deb" "$PACKAGE_ROOT"
  [[ -x $APP_DIR/veltrano && ! -e $APP_DIR/tun2socks ]] || fail "the package's programs are not where it puts them"
  install -d -m 755 "$RUN_DIR/run"
  install -d -m 700 "$RUN_DIR/root"
  install -d -m 700 -o "$USER_ID" -g "$USER_ID" "$USER_HOME"
}

# The service as root in the client namespace, its files in the test's directory.
manager_start() {
  rm -f "$SOCKET"
  ip netns exec "$CLIENT_NS" env -C "$RUN_DIR/root" HOME="$RUN_DIR/root" XDG_DATA_HOME="$RUN_DIR/root/data" \
    VELTRANO_MANAGER_SOCKET="$SOCKET" VELTRANO_MANAGER_GROUP="$ALLOWED_GROUP" "$APP_DIR/veltrano" /processmanager \
    >>"$RUN_DIR/manager.out" 2>>"$RUN_DIR/manager.log" &
  MANAGER_PID=$!
  WORLD_PIDS+=("$MANAGER_PID")
  world_wait test -S "$SOCKET" || fail "the service did not open its socket"
}

# The window as uid 65534 with the allowed group; sets CLIENT_URL.
window_start() {
  : >"$RUN_DIR/window.out"
  ip netns exec "$CLIENT_NS" setpriv --reuid="$USER_ID" --regid="$USER_ID" --groups="$ALLOWED_GID" \
    env -C "$USER_HOME" HOME="$USER_HOME" XDG_DATA_HOME="$USER_HOME/.local/share" VELTRANO_SHELL=browser \
    VELTRANO_BROWSER_PORT="$PAGE_PORT" VELTRANO_MANAGER_SOCKET="$SOCKET" "$APP_DIR/veltrano" \
    >"$RUN_DIR/window.out" 2>>"$RUN_DIR/window.log" &
  WINDOW_PID=$!
  WORLD_PIDS+=("$WINDOW_PID")
  world_wait grep -q '^Open http://127.0.0.1:' "$RUN_DIR/window.out" || fail "the window did not start"
  CLIENT_URL=$(grep -m1 '^Open ' "$RUN_DIR/window.out" | cut -d' ' -f2)
}

# The desktop window as uid 65534 on an Xvfb screen of the client namespace, with the browser
# window's store: it opens, renders, and is saved as SCREENSHOT_DIR/NAME.png; then it is closed.
desktop_window_screenshot() {  # NAME
  local n display desktop_pid xvfb_pid x y started=$SECONDS
  for ((n = 100 + $$ % 800; ; n++)); do [[ -e /tmp/.X$n-lock ]] || break; done
  display=:$n
  ip netns exec "$CLIENT_NS" Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp -ac >"$RUN_DIR/xvfb.log" 2>&1 &
  xvfb_pid=$!
  WORLD_PIDS+=("$xvfb_pid")
  world_wait test -S "/tmp/.X11-unix/X$n" || fail "Xvfb did not start"
  install -d -m 700 -o "$USER_ID" -g "$USER_ID" "$USER_HOME/run"
  ip netns exec "$CLIENT_NS" setpriv --reuid="$USER_ID" --regid="$USER_ID" --groups="$ALLOWED_GID" \
    env -C "$USER_HOME" -u DBUS_SESSION_BUS_ADDRESS -u VELTRANO_SHELL HOME="$USER_HOME" \
    XDG_DATA_HOME="$USER_HOME/.local/share" XDG_RUNTIME_DIR="$USER_HOME/run" DISPLAY="$display" \
    VELTRANO_MANAGER_SOCKET="$SOCKET" "$APP_DIR/veltrano" >"$RUN_DIR/desktop.log" 2>&1 &
  desktop_pid=$!
  WORLD_PIDS+=("$desktop_pid")
  until grep -q 'Window positioned at right-bottom' "$RUN_DIR/desktop.log"; do
    ((SECONDS - started < 60)) || { tail -20 "$RUN_DIR/desktop.log" >&2; fail "the desktop window did not open"; }
    sleep 0.2
  done
  [[ $(ps -o uid= -p "$desktop_pid" | tr -d ' ') == "$USER_ID" ]] || fail "the desktop window does not run as uid $USER_ID"
  read -r x y < <(grep -o 'right-bottom ([0-9]*, [0-9]*)' "$RUN_DIR/desktop.log" | tr -c '0-9\n' ' ')
  mkdir -p "$SCREENSHOT_DIR"
  in_client /usr/bin/python3 "$(dirname "$0")/capture_window.py" "$display" "$x" "$y" 390 700 "$SCREENSHOT_DIR/$1.png" ||
    { tail -20 "$RUN_DIR/desktop.log" >&2; fail "the desktop window did not render"; }
  kill_and_wait TERM "$desktop_pid"
  ((ENDED == 0)) || fail "the desktop window did not end with status 0 on SIGTERM ($ENDED)"
  kill_and_wait TERM "$xvfb_pid"
}

# The signed-in session in the window's store, as the page keeps it after a code sign-in.
store_session() {
  local claims
  claims=$(cut -d. -f2 <<<"$TOKEN" | tr '_-' '/+' | base64 -d 2>/dev/null || true)
  [[ $(bridge_result SaveBoltJSON "$(jq -cn --arg token "$TOKEN" --argjson claims "$claims" \
    '["auth_session", {tokens: {accessToken: $token, refreshToken: "", channel: "", isLoginInProgress: false,
      errorMessages: [], hasErrors: false, hasInfos: false, hasWarnings: false}, decoded: $claims}]')") == null ]] ||
    fail "the session was not stored"
}

kill_and_wait() {  # SIGNAL PID: sets ENDED to its exit status (in this shell: it must be our child)
  ENDED=0
  kill "-$1" "$2"
  wait "$2" 2>/dev/null || ENDED=$?
}

# One request on the socket as uid 65534 without the allowed group; the service's answer. The
# service may answer and close before the request is written: a failed write still reads.
outsider_call() {
  ip netns exec "$CLIENT_NS" setpriv --reuid="$USER_ID" --regid="$USER_ID" --clear-groups /usr/bin/python3 -c '
import socket, struct, sys
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
body = b"{\"id\":1,\"method\":\"wireguard.status\"}"
try:
    s.sendall(struct.pack(">I", len(body)) + body)
except OSError:
    pass
data = b""
try:
    while chunk := s.recv(4096):
        data += chunk
except OSError:
    pass
print(data[4:].decode())
' "$SOCKET"
}

# Nothing of a connection is left in the client namespace: no tunnel device, routes or tables.
expect_nothing_left() {  # WHAT
  [[ -z $(in_client ip route show table all proto "$ROUTE_PROTOCOL") ]] || fail "$1: routes left: $(in_client ip route show table all proto "$ROUTE_PROTOCOL")"
  [[ -z $(in_client ip -6 route show table all proto "$ROUTE_PROTOCOL") ]] || fail "$1: IPv6 routes left"
  [[ $(in_client ip -o link show | grep -cv -e ' lo:' -e "$CLIENT_VETH") == 0 ]] ||
    fail "$1: links left: $(in_client ip -o link show)"
  [[ -z $(in_client nft list tables) ]] || fail "$1: tables left: $(in_client nft list tables)"
}

kill_switch_state() { bridge_result GetKillSwitchState; }
wait_engaged() {  # REASON: up to 120 s, as the page would learn of it
  local want="{\"engaged\":true,\"reason\":\"$1\"}" started=$SECONDS
  while ((SECONDS - started < 120)); do
    [[ $(kill_switch_state) == "$want" ]] && return 0
    in_client ping -c 1 -W 1 10.8.0.1 >/dev/null 2>&1 || true
  done
  fail "the kill switch did not engage ($1): $(kill_switch_state)"
}
silence_beacon() {
  in_world nft -f - <<<"table inet vp_silence {
    chain input { type filter hook input priority 0; udp dport 51820 drop; }
    chain output { type filter hook output priority 0; udp sport 51820 drop; }
  }"
}
unsilence_beacon() { in_world nft delete table inet vp_silence; }

[[ -n $ALLOWED_GID ]] || fail "no group $ALLOWED_GROUP on this system"
mkdir -p "/etc/netns/$CLIENT_NS"
printf 'nameserver %s\noptions timeout:1 attempts:1\n' "$WORLD_ADDRESS" >"/etc/netns/$CLIENT_NS/resolv.conf"
world_up
install_programs
# The service's API on the client namespace's loopback, where the window's build looks for it.
ip netns exec "$CLIENT_NS" socat "TCP-LISTEN:$SERVICE_PORT,bind=127.0.0.1,reuseaddr,fork" \
  "TCP:$SERVICE_ADDRESS:$SERVICE_PORT" >"$RUN_DIR/service-forward.log" 2>&1 &
WORLD_PIDS+=($!)
in_client ping -c 1 -W 2 "$WORLD_ADDRESS" >/dev/null || fail "no way to the world before any tunnel"

step "the window without the service: Connect says so"
window_start
sign_in manager@veltrano.test
answer=$(bridge_connect wireguard) || fail "no answer to connect"
[[ $(jq -r .error <<<"$answer") == "the Veltrano service is not running" ]] || fail "connect without the service answered $answer"

step "a caller outside the group is refused"
manager_start
answer=$(outsider_call) || fail "the outsider could not ask"
# Without logind on the machine the refusal also says why no session could be found.
[[ $answer == '{"error":"access denied: uid 65534 is not root, not in group users and has no active session'* &&
  $answer == *'"id":null}' ]] || fail "the outsider got: $answer"

declare -A PROBE=(
  [wireguard]="ping -c 1 -W 2 10.8.0.1"
  [shadowsocks]="curl -sf -m 5 -o /dev/null http://$SERVICE_ADDRESS:$SERVICE_PORT/health/liveness"
)
declare -A COUNTERS=([wireguard]=GetDataCounts [shadowsocks]=GetShadowsocksDataCounts)
for protocol in wireguard shadowsocks; do
  step "$protocol through the service"
  answer=$(bridge_connect "$protocol")
  [[ $(jq -r .result <<<"$answer") == connected ]] || fail "$protocol: connect answered $answer"
  in_client ${PROBE[$protocol]} >/dev/null || fail "$protocol: no traffic through the tunnel"
  received=$(bridge_result "${COUNTERS[$protocol]}" | jq .received)
  ((received > 0)) || fail "$protocol: the tunnel counted nothing received"
  [[ $(bridge_result "${BRIDGE_DISCONNECT[$protocol]}") == '"disconnected"' ]] || fail "$protocol: disconnect"
  expect_nothing_left "$protocol disconnected"
done

step "killing the window leaves the tunnel with the service; a new window sees it"
answer=$(bridge_connect wireguard)
[[ $(jq -r .result <<<"$answer") == connected ]] || fail "connect answered $answer"
kill_and_wait KILL "$WINDOW_PID"
((ENDED == 137)) || fail "the window did not end on SIGKILL ($ENDED)"
in_client ping -c 1 -W 2 10.8.0.1 >/dev/null || fail "the tunnel went with the window"
window_start
[[ $(bridge_result GetCurrentVPNStatus) == '"connected"' ]] || fail "the new window sees $(bridge_result GetCurrentVPNStatus)"

step "the desktop window as uid $USER_ID under Xvfb, from the package, against the service"
store_session
kill_and_wait TERM "$WINDOW_PID"
desktop_window_screenshot desktop-window-connected
window_start

step "killing the service while it blocks keeps the block; its restart adopts it"
silence_beacon
wait_engaged unexpected_disconnect
kill_and_wait KILL "$MANAGER_PID"
((ENDED == 137)) || fail "the service did not end on SIGKILL ($ENDED)"
unsilence_beacon
in_client nft list table inet veltrano_killswitch >/dev/null || fail "the block went with the service"
! in_client ping -c 1 -W 1 "$WORLD_ADDRESS" >/dev/null || fail "traffic passes the block of a killed service"
manager_start
[[ $(kill_switch_state) == '{"engaged":true,"reason":"left_from_previous_run"}' ]] ||
  fail "the restarted service reports $(kill_switch_state)"
[[ $(bridge_result DisconnectVPN) == '"disconnected"' ]] || fail "disconnect after the restart"
[[ $(kill_switch_state) == '{"engaged":false,"reason":""}' ]] || fail "the block stayed after disconnect"
in_client ping -c 1 -W 2 "$WORLD_ADDRESS" >/dev/null || fail "no way to the world after disconnect"

step "SIGTERM with nothing wanted: the service ends and leaves nothing"
kill_and_wait TERM "$MANAGER_PID"
((ENDED == 0)) || fail "the service did not end with status 0 on SIGTERM ($ENDED)"
[[ ! -e $SOCKET ]] || fail "the socket stayed"
expect_nothing_left "service stopped"
echo "manager: all passed"
