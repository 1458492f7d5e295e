#!/usr/bin/env bash
# A WireGuard server that stops answering, through VPNService with the kill switch wanted: the
# beacon's engine is killed (SIGKILL) while a ping runs through the tunnel; the unexpected-disconnect
# callback switches the kill switch on, which blocks a neighbour on the client's own network, and
# Disconnect lifts it. Prints the time from the kill to the kill switch of each round and the median.
# Usage: dead_server.sh VELTRANO_WGD DEAD_SERVER_CLIENT [ROUNDS]
WGD=$1
DEAD_CLIENT=$2
ROUNDS=${3:-1}
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/../../../firewall/dead_server_netns_lib.sh"

NEIGHBOUR=10.77.0.3
namespaces
in_b ip addr add "$NEIGHBOUR/24" dev "$VETH_B"
for round in $(seq "$ROUNDS"); do
  step "round $round"
  rm -f "/var/run/wireguard/$BEACON_IF.sock"  # left by the killed beacon of the round before
  beacon wgd
  KILL_SWITCH=true write_params ""
  dead_client_start wireguard "$WORK/params.json" veltrano
  ip netns exec "$NS_C" ping -i 0.2 "$TUNNEL_B" >"$WORK/ping.log" 2>&1 &
  ping_pid=$!
  PIDS+=($ping_pid)
  for _ in $(seq 50); do grep -q 'bytes from' "$WORK/ping.log" && break; sleep 0.1; done
  grep -q 'bytes from' "$WORK/ping.log" || fail "no ping through the tunnel"
  dead_server_kill "$BEACON_PID" "$NEIGHBOUR"
  kill "$ping_pid"
  wait "$ping_pid" 2>/dev/null || true
  ! in_c ip link show dev veltrano >/dev/null 2>&1 || fail "tunnel device left after Disconnect"
  [[ -z $(in_c ip -4 route show proto 86) ]] || fail "routes left after Disconnect"
done
dead_server_report 60
echo "PASS"
