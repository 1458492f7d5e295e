#!/usr/bin/env bash
# A WireGuard or AmneziaWG server that stops answering, through VPNService with the kill switch
# wanted, while a ping runs through the tunnel: in one round the beacon's engine is killed
# (SIGKILL), in one its traffic is black-holed both ways, in one only what it receives is dropped
# (it could still send). Each time the unexpected-disconnect callback switches the kill switch on,
# which blocks a neighbour on the client's own network, and Disconnect lifts it. Prints the time
# from the silence to the kill switch of each round and the median, which must be 15 s or less.
# Usage: dead_server.sh KIND VELTRANO_WGD DEAD_SERVER_CLIENT HELPER   (KIND: wireguard | amnezia)
KIND=$1
WGD=$2
DEAD_CLIENT=$3
HELPER=$4
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/../../../firewall/tests/netns/dead_server_netns_lib.sh"

NEIGHBOUR=10.77.0.3
# The beacon's network drops its tunnel traffic: what it receives, and (both) what it sends.
drop_inbound() {
  in_b nft -f - <<<"table inet dead_server { chain input { type filter hook input priority 0; udp dport 51820 drop; }; }"
}
drop_both_ways() {
  in_b nft -f - <<<"table inet dead_server {
    chain input { type filter hook input priority 0; udp dport 51820 drop; }
    chain output { type filter hook output priority 0; udp sport 51820 drop; }
  }"
}

namespaces
in_b ip addr add "$NEIGHBOUR/24" dev "$VETH_B"
for silence in kill drop_both_ways drop_inbound; do
  step "$KIND: $silence"
  rm -f "/var/run/wireguard/$BEACON_IF.sock"  # left by the killed beacon of the round before
  beacon wgd
  PARAMS_EXTRA=""
  [[ $KIND == amnezia ]] && amnezia_settings "$HELPER"
  KILL_SWITCH=true write_params "$PARAMS_EXTRA"
  dead_client_start wireguard "$WORK/params.json" veltrano
  ip netns exec "$NS_C" ping -i 0.2 "$TUNNEL_B" >"$WORK/ping.log" 2>&1 &
  ping_pid=$!
  PIDS+=($ping_pid)
  for _ in $(seq 50); do grep -q 'bytes from' "$WORK/ping.log" && break; sleep 0.1; done
  grep -q 'bytes from' "$WORK/ping.log" || fail "no ping through the tunnel"
  if [[ $silence == kill ]]; then
    dead_server_kill "$BEACON_PID" "$NEIGHBOUR"
  else
    dead_server_silence "$NEIGHBOUR" "$silence"
    in_b nft delete table inet dead_server
    kill_and_reap "$BEACON_PID"
  fi
  kill "$ping_pid"
  wait "$ping_pid" 2>/dev/null || true
  ! in_c ip link show dev veltrano >/dev/null 2>&1 || fail "tunnel device left after Disconnect"
  [[ -z $(in_c ip -4 route show table all proto 86) ]] || fail "routes left after Disconnect"
  [[ -z $(in_c ip -4 rule show | grep -E '^3032[23]:') ]] || fail "routing rules left after Disconnect"
done
dead_server_report 15
echo "PASS"
