#!/usr/bin/env bash
# Bulk TCP through veltrano-wgd over an outer link whose MTU is too small for a full tunnel packet
# in one datagram (PPPoE, a lowered path MTU): the datagrams leave fragmented, as wireguard-go's
# do, instead of being refused in batches. Over IPv4 at outer MTU 1420 and over IPv6 at outer MTU
# 1480 (both below tunnel MTU 1420 plus the outer headers), veltrano-wgd must carry at least half
# of what wireguard-go carries on the same link in the same run.
# Usage: path_mtu.sh VELTRANO_WGD NETNS_HELPER
WGD=$1
HELPER=$2
source "$(dirname "$0")/lib.sh"

IF_A=vtnma$TAG
IF_B=vtnmb$TAG
netns_pair

# Each row: outer MTU, A's endpoint, B's endpoint.
cases=(
  "1420 $OUTER_A:51820 $OUTER_B:51821"
  "1480 [$OUTER6_A]:51820 [$OUTER6_B]:51821"
)
for row in "${cases[@]}"; do
  read -r mtu endpoint_a endpoint_b <<<"$row"
  in_a ip link set "$VETH_A" mtu "$mtu"
  in_b ip link set "$VETH_B" mtu "$mtu"
  tunnel_throughput "$endpoint_a" "$endpoint_b" 3 "$WGD"
  ours=$THROUGHPUT
  tunnel_throughput "$endpoint_a" "$endpoint_b" 3 wireguard-go
  theirs=$THROUGHPUT
  step "outer MTU $mtu to $endpoint_b: veltrano-wgd $ours Gbit/s, wireguard-go $theirs Gbit/s"
  awk -v a="$ours" -v b="$theirs" 'BEGIN {exit !(a > 0 && a >= b / 2)}' ||
    fail "veltrano-wgd carried $ours Gbit/s, less than half of wireguard-go's $theirs Gbit/s at outer MTU $mtu"
done
echo "path_mtu: all checks passed"
