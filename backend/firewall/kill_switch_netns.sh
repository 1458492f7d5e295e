#!/usr/bin/env bash
# The kill switch over nftables in a client namespace joined to a beacon namespace by a veth pair:
# while active, traffic to anything but the allowed server address is dropped over IPv4 and IPv6
# (TCP, a UDP DNS query, ping) and so is traffic from it; the server, loopback and a TUN device with
# the VPN interface name still pass; after Deactivate everything passes and no table of ours is
# left; an activation after a killed run leaves exactly one table.
# Usage: kill_switch_netns.sh HELPER   (as root)
set -euo pipefail
HELPER=$1
TAG=$$
NS_C=vtn-ks-$TAG-c
NS_B=vtn-ks-$TAG-b
VETH_C=vtnkc$TAG
VETH_B=vtnkb$TAG
TUN=veltrano
WORK=$(mktemp -d /tmp/vtn-ks-XXXXXX)
PIDS=()

cleanup() {
  local status=$?
  for pid in "${PIDS[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  ip netns del "$NS_C" 2>/dev/null || true
  ip netns del "$NS_B" 2>/dev/null || true
  ((status == 0)) || { echo "--- kill switch log"; cat "$WORK"/switch*.log 2>/dev/null || true; }
  rm -rf "$WORK"
  exit $status
}
trap cleanup EXIT INT TERM

in_c() { ip netns exec "$NS_C" "$@"; }
in_b() { ip netns exec "$NS_B" "$@"; }
fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "--- $*"; }

ip netns add "$NS_C"
ip netns add "$NS_B"
ip link add "$VETH_C" netns "$NS_C" type veth peer name "$VETH_B" netns "$NS_B"
in_c ip addr add 192.168.242.1/24 dev "$VETH_C"
in_c ip -6 addr add fd00:242::1/64 dev "$VETH_C" nodad
for a in 192.168.242.2/24 192.168.242.3/24; do in_b ip addr add "$a" dev "$VETH_B"; done
# The other host's IPv6 address is deprecated, so the beacon's answers to the client leave from the
# server address it was asked on.
in_b ip -6 addr add fd00:242::2/64 dev "$VETH_B" nodad
in_b ip -6 addr add fd00:242::3/64 dev "$VETH_B" nodad preferred_lft 0
for ns in "$NS_C" "$NS_B"; do ip netns exec "$ns" ip link set lo up; done
in_c ip link set "$VETH_C" up
in_b ip link set "$VETH_B" up

# wait_line FILE TEXT: up to 10 s for a helper to report readiness.
wait_line() {
  for _ in $(seq 100); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  fail "$1: no \"$2\""
}

for ns in "$NS_B" "$NS_C"; do
  ip netns exec "$ns" "$HELPER" serve >"$WORK/serve-$ns.log" 2>&1 &
  PIDS+=($!)
  wait_line "$WORK/serve-$ns.log" listening
done
in_c "$HELPER" tun "$TUN" >"$WORK/tun.log" 2>&1 &
PIDS+=($!)
wait_line "$WORK/tun.log" attached
in_c ip addr add 10.242.0.1/24 dev "$TUN"
in_c ip -6 addr add fd10:242::1/64 dev "$TUN" nodad
in_c ip link set "$TUN" up

# expect pass|block NAME COMMAND...
expect() {
  local want=$1 name=$2
  shift 2
  if "$@" >/dev/null 2>&1; then
    [[ $want == pass ]] || fail "$name passed while it should be blocked"
  else
    [[ $want == block ]] || fail "$name was blocked while it should pass"
  fi
}

# reach pass|block ADDRESS: TCP, a DNS query and a ping from the client namespace.
reach() {
  expect "$1" "TCP to $2" in_c "$HELPER" tcp "$2"
  expect "$1" "DNS query to $2" in_c "$HELPER" dns "$2"
  expect "$1" "ping to $2" in_c ping -c 1 -W 2 "$2"
}

everything() {  # pass|block for the hosts outside the allow-list
  reach "$1" 192.168.242.3
  reach "$1" fd00:242::3
  expect "$1" "ping from a beacon host that is not the server" in_b ping -c 1 -W 2 -I 192.168.242.3 192.168.242.1
  expect "$1" "IPv6 ping from a beacon host that is not the server" in_b ping -6 -c 1 -W 2 -I fd00:242::3 fd00:242::1
}

allowed() {
  reach pass 192.168.242.2
  reach pass fd00:242::2
  expect pass "loopback TCP" in_c "$HELPER" tcp 127.0.0.1
  expect pass "loopback TCP over IPv6" in_c "$HELPER" tcp ::1
  expect pass "loopback DNS" in_c "$HELPER" dns 127.0.0.1
  expect pass "UDP through the VPN interface" in_c "$HELPER" dns 10.242.0.2
  expect pass "UDP over IPv6 through the VPN interface" in_c "$HELPER" dns fd10:242::2
}

tables() { in_c nft list tables | grep -c 'inet veltrano_killswitch' || true; }

# A kill switch process driven through a coprocess; `send CMD` expects "ok".
start_switch() {
  coproc SWITCH { exec ip netns exec "$NS_C" "$HELPER" switch 192.168.242.2 fd00:242::2 -- "$TUN" 2>>"$WORK/switch$1.log"; }
  PIDS+=("$SWITCH_PID")
}
send() {
  local reply
  echo "$1" >&"${SWITCH[1]}"
  read -r -t 30 reply <&"${SWITCH[0]}" || fail "no answer to $1"
  [[ $reply == ok ]] || fail "$1: $reply"
}
crash_switch() {
  kill -9 "$SWITCH_PID"
  wait "$SWITCH_PID" 2>/dev/null || true
}

step "before activation everything passes"
everything pass
allowed

step "active: only loopback, the server and the VPN interface pass"
start_switch 1
send enable
send activate
[[ $(tables) == 1 ]] || fail "expected one table"
in_c ip -6 neigh flush dev "$VETH_C"
everything block
allowed

step "deactivated: everything passes and the table is gone"
send deactivate
[[ $(tables) == 0 ]] || fail "table left after deactivation: $(in_c nft list ruleset)"
everything pass
allowed

step "a killed run leaves its table; the next activation replaces it"
send activate
crash_switch
[[ $(tables) == 1 ]] || fail "the killed run's table is gone"
start_switch 2
send enable
send activate
[[ $(tables) == 1 ]] || fail "expected exactly one table after the activation"
[[ $(in_c nft list table inet veltrano_killswitch | grep -c 'policy drop') == 2 ]] || fail "chains doubled"
everything block
allowed
send deactivate
[[ $(tables) == 0 ]] || fail "table left after deactivation"

step "RemoveRules of a new process clears a killed run's table"
send activate
crash_switch
start_switch 3
send remove
[[ $(tables) == 0 ]] || fail "RemoveRules left the table"
everything pass
echo "kill switch namespace test passed"
