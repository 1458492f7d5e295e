#!/usr/bin/env bash
# The engine's Windows build under Wine (wine_peer.exe: the Winsock bind, an in-memory adapter) and
# Debian's wireguard-go, configured with the stock wg tool, in one namespace over its loopback:
# wireguard-go initiates and pings through the tunnel, then the engine initiates and pings, then
# the cost of full-size round trips through the Windows data path (printed, under Wine).
# Wine's sockets are made by its wineserver, so the test keeps a Wine prefix of its own whose
# server it starts inside the namespace and ends with it.
# Usage: wine_interop.sh WINE_RUN WINE_PREFIX WINE_PEER_EXE
WINE_RUN=$1
WINE_PREFIX=$2
PEER_EXE=$3
[[ $(id -u) -eq 0 ]] || { echo "the Wine interoperability test needs root (network namespaces, TUN devices)" >&2; exit 1; }
# Alone among the namespace tests; the lock is not passed on to the children (wineserver outlives
# the programs it serves).
[[ -n ${WINE_INTEROP_LOCKED:-} ]] || exec env WINE_INTEROP_LOCKED=1 flock -o /tmp/veltrano-netns.lock bash "$0" "$@"
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/../../../tests/netns/wine.sh"

IF=vtnwg$TAG
NAMESPACES+=("$NS_A")
ip netns add "$NS_A"
in_a ip link set lo up

start_daemon "$NS_A" "$IF" env LOG_LEVEL=verbose wireguard-go
in_a ip addr add 10.244.0.2/24 dev "$IF"
in_a ip link set "$IF" mtu 1420 up

wg genkey >"$WORK/ours.key"
wg genkey >"$WORK/theirs.key"
hex() { base64 -d | od -An -tx1 | tr -d ' \n'; }
OURS=$(hex <"$WORK/ours.key")
PUB_OURS=$(wg pubkey <"$WORK/ours.key")
THEIRS_PUB=$(wg pubkey <"$WORK/theirs.key" | hex)
in_a wg set "$IF" private-key "$WORK/theirs.key" listen-port 51820

# run_peer NAME ARGS...: wine_peer.exe in the namespace, in the background; waits until it listens.
run_peer() {
  local name=$1
  shift
  start_in "$NS_A" "$name" "$WINE_RUN" "$WINE_PREFIX" "$PEER_EXE" "$@"
  PEER_PID=$LAST_PID
  for _ in $(seq 600); do
    grep -q listening "$WORK/$name.log" && return 0
    kill -0 "$PEER_PID" 2>/dev/null || fail "wine_peer.exe $1 ended before listening"
    sleep 0.1
  done
  fail "wine_peer.exe $1 did not start listening"
}

# peer_done: waits up to 60 s for wine_peer.exe to end; true when it ended with 0.
peer_done() {
  for _ in $(seq 600); do
    kill -0 "$PEER_PID" 2>/dev/null || { wait "$PEER_PID"; return; }
    sleep 0.1
  done
  fail "wine_peer.exe did not end"
}

handshake_time() { in_a wg show "$IF" latest-handshakes | awk '{print $2}'; }

# The prefix is made on first use, in the namespace too: wineboot starts the server.
if [[ ! -e $WINE_PREFIX/system.reg ]]; then
  step "making the Wine prefix"
  in_a "$WINE_RUN" "$WINE_PREFIX" wineboot --init >"$WORK/wineboot.log" 2>&1 || fail "wineboot"
  # A crash ends the program instead of waiting in Wine's debugger.
  in_a "$WINE_RUN" "$WINE_PREFIX" reg add 'HKCU\Software\Wine\DllOverrides' /v winedbg.exe /d "" /f \
    >>"$WORK/wineboot.log" 2>&1 || fail "reg add"
fi

step "wireguard-go initiates, pings through the tunnel"
in_a wg set "$IF" peer "$PUB_OURS" allowed-ips 10.244.0.1/32 endpoint 127.0.0.1:51821
run_peer answer answer "$OURS" "$THEIRS_PUB" 51821 3
in_a ping -c 3 -i 0.2 -W 5 10.244.0.1 >"$WORK/ping.out" || fail "ping from wireguard-go through the engine"
peer_done || fail "the engine did not answer every ping"
[[ $(handshake_time) -gt 0 ]] || fail "wireguard-go shows no handshake"

step "the engine initiates, pings through the tunnel"
# wireguard-go forgets the engine's endpoint and session: only the engine can start this one.
in_a wg set "$IF" peer "$PUB_OURS" remove
in_a wg set "$IF" peer "$PUB_OURS" allowed-ips 10.244.0.1/32
run_peer ping ping "$OURS" "$THEIRS_PUB" 51822 127.0.0.1:51820 5
peer_done || fail "pings from the engine through wireguard-go"
[[ $(handshake_time) -gt 0 ]] || fail "wireguard-go shows no handshake with the engine"
[[ $(in_a wg show "$IF" endpoints | awk '{print $2}') == 127.0.0.1:51822 ]] || fail "wireguard-go did not learn the engine's endpoint"
grep 'round trips' "$WORK/ping.log" | sed 's/^/under Wine: /'
echo "wine interop: all checks passed"
