#!/usr/bin/env bash
# Interoperability of veltrano-wgd (namespace A) with Debian's wireguard-go (namespace B), both
# configured with the stock wg tool: handshakes both ways, preshared key, ping and TCP through the
# tunnel over IPv4 and IPv6, a peer that moves, and a responder under a flood of initiations.
# Usage: interop.sh VELTRANO_WGD NETNS_HELPER
WGD=$1
HELPER=$2
source "$(dirname "$0")/lib.sh"

IF_A=vtnwa$TAG
IF_B=vtnwb$TAG
netns_pair
start_daemon "$NS_A" "$IF_A" "$WGD"
start_daemon "$NS_B" "$IF_B" env LOG_LEVEL=verbose wireguard-go
tunnel_address "$NS_A" "$IF_A" 10.241.0.1 fd10:241::1
tunnel_address "$NS_B" "$IF_B" 10.241.0.2 fd10:241::2

interface_keys
wg genpsk >"$WORK/psk"

add_peers() {  # add_peers WHO_HAS_THE_ENDPOINT
  in_a wg set "$IF_A" peer "$PUB_B" remove
  in_b wg set "$IF_B" peer "$PUB_A" remove
  local endpoint_a=() endpoint_b=()
  [[ $1 == a ]] && endpoint_a=(endpoint "$OUTER_B:51821")
  [[ $1 == b ]] && endpoint_b=(endpoint "$OUTER_A:51820")
  in_a wg set "$IF_A" peer "$PUB_B" preshared-key "$WORK/psk" allowed-ips 10.241.0.2/32,fd10:241::2/128 "${endpoint_a[@]}"
  in_b wg set "$IF_B" peer "$PUB_A" preshared-key "$WORK/psk" allowed-ips 10.241.0.1/32,fd10:241::1/128 "${endpoint_b[@]}"
}

handshake_time() { ip netns exec "$1" wg show "$2" latest-handshakes | awk '{print $2}'; }

step "wireguard-go initiates"
add_peers b
in_b ping -c 3 -i 0.2 -W 3 10.241.0.1 >/dev/null || fail "ping from wireguard-go to veltrano"
[[ $(handshake_time "$NS_A" "$IF_A") -gt 0 ]] || fail "veltrano shows no handshake"
[[ $(in_a wg show "$IF_A" endpoints | awk '{print $2}') == "$OUTER_B:51821" ]] || fail "veltrano did not learn the endpoint"

step "veltrano initiates"
add_peers a
in_a ping -c 3 -i 0.2 -W 3 10.241.0.2 >/dev/null || fail "ping from veltrano to wireguard-go"
in_a ping -6 -c 3 -i 0.2 -W 3 fd10:241::2 >/dev/null || fail "IPv6 ping through the tunnel"
[[ $(handshake_time "$NS_B" "$IF_B") -gt 0 ]] || fail "wireguard-go shows no handshake"

step "TCP both directions, and streams arrive intact"
in_b iperf3 -s -1 -B 10.241.0.2 >"$WORK/iperf-server.log" 2>&1 &
SERVER=$!
PIDS+=($SERVER)
for _ in $(seq 50); do in_b ss -ltn | grep -q ':5201 ' && break; sleep 0.1; done
in_a iperf3 -c 10.241.0.2 -t 2 -J >"$WORK/iperf-a.json" || fail "TCP from veltrano to wireguard-go"
wait "$SERVER" || fail "iperf3 server"
in_a iperf3 -s -1 -B fd10:241::1 >"$WORK/iperf-server.log" 2>&1 &
SERVER=$!
PIDS+=($SERVER)
for _ in $(seq 50); do in_a ss -ltn | grep -q ':5201 ' && break; sleep 0.1; done
in_b iperf3 -c fd10:241::1 -t 2 -J >"$WORK/iperf-b.json" || fail "TCP over IPv6 from wireguard-go to veltrano"
wait "$SERVER" || fail "iperf3 server"
transfer_check "$NS_A" "$NS_B" 10.241.0.2 100000000
transfer_check "$NS_B" "$NS_A" fd10:241::1 100000000
read -r RX TX < <(in_a wg show "$IF_A" transfer | awk '{print $2, $3}')
[[ $RX -gt 1000000 && $TX -gt 1000000 ]] || fail "transfer counters too small: rx=$RX tx=$TX"

step "wireguard-go moves to another port and to IPv6 outside"
in_b wg set "$IF_B" listen-port 51831
in_b ping -c 2 -i 0.2 -W 3 10.241.0.1 >/dev/null || fail "ping after wireguard-go moved"
[[ $(in_a wg show "$IF_A" endpoints | awk '{print $2}') == "$OUTER_B:51831" ]] || fail "veltrano did not follow the move"
in_b wg set "$IF_B" peer "$PUB_A" endpoint "[$OUTER6_A]:51820"
in_b wg set "$IF_B" listen-port 51841
in_b ping -c 2 -i 0.2 -W 3 10.241.0.1 >/dev/null || fail "ping after wireguard-go moved to IPv6"
[[ $(in_a wg show "$IF_A" endpoints | awk '{print $2}') == "[$OUTER6_B]:51841" ]] || fail "veltrano did not follow to IPv6"
in_a ping -c 2 -i 0.2 -W 3 10.241.0.2 >/dev/null || fail "ping to the moved peer"

step "responder under a flood of initiations answers with cookies"
in_b "$HELPER" flood "$OUTER_A" 51820 "$(wg pubkey <"$WORK/a.key" | base64 -d | od -An -tx1 | tr -d ' \n')" 25 50000 >"$WORK/flood.count" &
FLOOD=$!
PIDS+=($FLOOD)
add_peers b
in_b ping -c 1 -w 20 10.241.0.1 >/dev/null || fail "no handshake while under load"
kill "$FLOOD" 2>/dev/null || true
wait "$FLOOD" 2>/dev/null || true
# wireguard-go took a cookie from veltrano and came back with mac2: the handshake completed under load.
grep -q "Receiving cookie response" "$WORK/$IF_B.log" || fail "wireguard-go received no cookie reply"
step "deleting the interface ends veltrano-wgd and removes its socket"
in_a ip link del "$IF_A"
for _ in $(seq 100); do [[ -e /var/run/wireguard/$IF_A.sock ]] || break; sleep 0.1; done
[[ ! -e /var/run/wireguard/$IF_A.sock ]] || fail "the socket is still there"
wait "${PIDS[0]}" || fail "veltrano-wgd did not end cleanly"
echo "interop: all checks passed"
