#!/usr/bin/env bash
# Resident memory of veltrano-wgd with one peer (from /proc/PID/smaps_rollup): at most 8 MB idle
# after the handshake, and after a 10 s iperf3 burst through the tunnel in both directions. The
# peer is a second veltrano-wgd; both are held to the limit.
# Usage: memory.sh VELTRANO_WGD NETNS_HELPER
WGD=$1
HELPER=$2
source "$(dirname "$0")/lib.sh"

LIMIT_KB=$((8 * 1024))
IF_A=vtnra$TAG
IF_B=vtnrb$TAG
netns_pair
start_daemon "$NS_A" "$IF_A" "$WGD"
start_daemon "$NS_B" "$IF_B" "$WGD"
DAEMONS=("${PIDS[@]:0:2}")
tunnel_address "$NS_A" "$IF_A" 10.244.0.1 fd10:244::1
tunnel_address "$NS_B" "$IF_B" 10.244.0.2 fd10:244::2
interface_keys
in_a wg set "$IF_A" peer "$PUB_B" allowed-ips 10.244.0.2/32 endpoint "$OUTER_B:51821"
in_b wg set "$IF_B" peer "$PUB_A" allowed-ips 10.244.0.1/32 endpoint "$OUTER_A:51820"
in_a ping -c 2 -i 0.2 -W 3 10.244.0.2 >/dev/null || fail "no tunnel"

# check_resident WHEN: both daemons' resident memory, printed with its parts, within the limit.
check_resident() {
  local pid rss
  for pid in "${DAEMONS[@]}"; do
    rss=$(awk '/^Rss:/ {print $2}' "/proc/$pid/smaps_rollup")
    step "$1: veltrano-wgd $pid resident $rss kB ($(awk '/^Anonymous:/ {print $2}' "/proc/$pid/smaps_rollup") kB anonymous)"
    ((rss <= LIMIT_KB)) || fail "veltrano-wgd resident $rss kB $1, more than $LIMIT_KB kB"
  done
}

check_resident idle
in_b iperf3 -s -1 -B 10.244.0.2 >"$WORK/iperf-server.log" 2>&1 &
SERVER=$!
PIDS+=($SERVER)
for _ in $(seq 50); do in_b ss -ltn | grep -q ':5201 ' && break; sleep 0.1; done
in_a iperf3 -c 10.244.0.2 -t 10 --bidir >"$WORK/iperf-client.log" || fail "iperf3 through the tunnel"
wait "$SERVER" || fail "iperf3 server"
check_resident "after a 10 s burst"
echo "memory: all checks passed"
