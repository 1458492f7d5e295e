#!/usr/bin/env bash
# VPNService and the headless tunnel mode against a beacon in a namespace: connect, ping and TCP
# through the tunnel, counters, disconnect without leftovers; `veltrano /processtunnel` up and
# cleaned on SIGTERM; after a SIGKILL the next start removes the leftovers and connects.
# Usage: service.sh KIND VELTRANO_WGD SERVICE_CLIENT VELTRANO NETNS_HELPER
#   KIND: wgd | wireguard-go | amnezia
KIND=$1
WGD=$2
CLIENT=$3
VELTRANO=$4
HELPER=$5
source "$(dirname "$0")/lib.sh"

namespaces
beacon "$([[ $KIND == amnezia ]] && echo wgd || echo "$KIND")"
PARAMS_EXTRA=""
[[ $KIND == amnezia ]] && amnezia_settings "$HELPER"
write_params "$PARAMS_EXTRA"

step "VPNService against $KIND"
ip netns exec "$NS_B" iperf3 -s -1 -B "$TUNNEL_B" >"$WORK/iperf.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 50); do in_b ss -ltn | grep -q ':5201 ' && break; sleep 0.1; done
in_c "$CLIENT" service "$WORK/params.json" "$TUNNEL_B" || fail "service scenario"

[[ $KIND == wgd ]] || exit 0

# A configuration file as BuildConfig writes it.
cat >"$WORK/wg.conf" <<CONF
[Interface]
PrivateKey = $(cat "$WORK/client.key")
Address = $TUNNEL_C/32

[Peer]
PublicKey = $(wg pubkey <"$WORK/beacon.key")
AllowedIPs = 0.0.0.0/0
Endpoint = $OUTER_B:51820
CONF

# Starts the headless tunnel and waits until it is up: its half of the default route is there and
# a ping passes (the beacon's tunnel address also answers over the veth, so a ping alone says nothing).
start_headless() {
  # exec: the pid is the client's own, so that signals reach it.
  ip netns exec "$NS_C" "$VELTRANO" /processtunnel "$WORK/wg.conf" >"$WORK/headless.log" 2>&1 &
  HEADLESS=$!
  PIDS+=($HEADLESS)
  for _ in $(seq 100); do
    if [[ -n $(in_c ip -4 route show table 30324 0.0.0.0/1 dev veltrano 2>/dev/null) ]]; then
      in_c ping -c 1 -W 2 "$TUNNEL_B" >/dev/null || fail "no ping through the headless tunnel"
      return 0
    fi
    kill -0 "$HEADLESS" 2>/dev/null || break
    sleep 0.1
  done
  cat "$WORK/headless.log" >&2
  fail "headless tunnel did not come up"
}

# The MSS clamp is added on its own task shortly after the device comes up.
wait_for_clamp() {
  for _ in $(seq 50); do
    in_c nft list table inet veltrano_tunnel >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  fail "no MSS clamp table while up"
}

nothing_left() {
  ! in_c ip link show dev veltrano >/dev/null 2>&1 || fail "$1: tunnel device left"
  [[ -z $(in_c ip -4 route show table all proto 86) ]] || fail "$1: routes left"
  [[ -z $(in_c ip -4 rule show | grep -E '^3032[23]:') ]] || fail "$1: routing rules left"
  ! in_c nft list table inet veltrano_tunnel >/dev/null 2>&1 || fail "$1: nftables table left"
}

step "/processtunnel up, then SIGTERM"
start_headless
wait_for_clamp
kill -TERM "$HEADLESS"
wait "$HEADLESS" || fail "headless tunnel exit status"
grep -q '"message":"Tunnel process completed"' "$WORK/headless.log" || fail "no completion line"
nothing_left "after SIGTERM"

step "SIGKILL leaves rules and table; the next start removes them and connects"
start_headless
wait_for_clamp
kill -KILL "$HEADLESS"
wait "$HEADLESS" 2>/dev/null || true
# The tunnel's routes went with its device; its rules stay.
[[ -n $(in_c ip -4 rule show | grep -E '^3032[23]:') ]] || fail "expected the routing rules left by SIGKILL"
in_c nft list table inet veltrano_tunnel >/dev/null || fail "expected the table left by SIGKILL"
in_c ip route add 10.99.0.0/24 via "$OUTER_B"  # not ours: must survive
start_headless
kill -TERM "$HEADLESS"
wait "$HEADLESS" || fail "headless tunnel exit status"
nothing_left "after the restart"
in_c ip route show 10.99.0.0/24 | grep -q via || fail "a route that is not ours was removed"
echo "PASS"
