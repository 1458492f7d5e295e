#!/usr/bin/env bash
# The kill switch over nftables in a client namespace joined to a beacon namespace by a veth pair,
# with a third namespace routed through the client (like a virtual machine or a container):
# while active, only the server's transports (TCP 7070 and UDP 53 to the server address, IPv4 and
# IPv6), loopback, DHCP, neighbour discovery and a TUN device with the VPN interface name pass;
# another port or a ping to the server, every other host, and every forwarded flow are dropped.
# After Deactivate everything passes and no table of ours is left. A table left by a killed run is
# adopted by the next process (engaged, "left_from_previous_run") and lifted by its Deactivate.
# Usage: kill_switch_netns.sh HELPER   (as root)
set -euo pipefail
HELPER=$1
TAG=$$
NS_C=vtn-ks-$TAG-c
NS_B=vtn-ks-$TAG-b
NS_F=vtn-ks-$TAG-f
VETH_C=vtnkc$TAG
VETH_B=vtnkb$TAG
VETH_CF=vtnkcf$TAG
VETH_F=vtnkf$TAG
TUN=veltrano
WORK=$(mktemp -d /tmp/vtn-ks-XXXXXX)
PIDS=()

cleanup() {
  local status=$?
  for pid in "${PIDS[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  for ns in "$NS_C" "$NS_B" "$NS_F"; do ip netns del "$ns" 2>/dev/null || true; done
  ((status == 0)) || { echo "--- kill switch log"; cat "$WORK"/switch*.log 2>/dev/null || true; }
  rm -rf "$WORK"
  exit $status
}
trap cleanup EXIT INT TERM

in_c() { ip netns exec "$NS_C" "$@"; }
in_b() { ip netns exec "$NS_B" "$@"; }
in_f() { ip netns exec "$NS_F" "$@"; }
fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "--- $*"; }

ip netns add "$NS_C"
ip netns add "$NS_B"
ip netns add "$NS_F"
ip link add "$VETH_C" netns "$NS_C" type veth peer name "$VETH_B" netns "$NS_B"
ip link add "$VETH_CF" netns "$NS_C" type veth peer name "$VETH_F" netns "$NS_F"
in_c ip addr add 192.168.242.1/24 dev "$VETH_C"
in_c ip -6 addr add fd00:242::1/64 dev "$VETH_C" nodad
for a in 192.168.242.2/24 192.168.242.3/24; do in_b ip addr add "$a" dev "$VETH_B"; done
# The other host's IPv6 address is deprecated, so the beacon's answers to the client leave from the
# server address it was asked on.
in_b ip -6 addr add fd00:242::2/64 dev "$VETH_B" nodad
in_b ip -6 addr add fd00:242::3/64 dev "$VETH_B" nodad preferred_lft 0
# The third namespace reaches the beacon's network through the client, which forwards.
in_c ip addr add 192.168.243.1/24 dev "$VETH_CF"
in_f ip addr add 192.168.243.2/24 dev "$VETH_F"
for ns in "$NS_C" "$NS_B" "$NS_F"; do ip netns exec "$ns" ip link set lo up; done
in_c ip link set "$VETH_C" up
in_c ip link set "$VETH_CF" up
in_b ip link set "$VETH_B" up
in_f ip link set "$VETH_F" up
in_f ip route add default via 192.168.243.1
in_b ip route add 192.168.243.0/24 via 192.168.242.1
in_c sysctl -qw net.ipv4.ip_forward=1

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

# beside pass|block NAME COMMAND...: an `expect` run beside the others; `settle` waits for them
# all. A blocked check waits out its own time-out: one after another they took most of the test.
BESIDE=()
beside() {
  expect "$@" &
  BESIDE+=($!)
}
settle() {
  local pid failures=0
  for pid in "${BESIDE[@]}"; do wait "$pid" || failures=$((failures + 1)); done
  BESIDE=()
  ((failures == 0)) || fail "$failures checks failed"
}

# reach pass|block ADDRESS: TCP, a DNS query and a ping from the client namespace.
reach() {
  beside "$1" "TCP to $2" in_c "$HELPER" tcp "$2"
  beside "$1" "DNS query to $2" in_c "$HELPER" dns "$2"
  beside "$1" "ping to $2" in_c ping -c 1 -W 2 "$2"
}

everything() {  # pass|block for what the block does not admit
  reach "$1" 192.168.242.3
  reach "$1" fd00:242::3
  for server in 192.168.242.2 fd00:242::2; do
    beside "$1" "another TCP port of the server $server" in_c "$HELPER" tcp "$server" 7071
    beside "$1" "another UDP port of the server $server" in_c "$HELPER" udp "$server" 67
    beside "$1" "ping to the server $server" in_c ping -c 1 -W 2 "$server"
  done
  beside "$1" "ping from a beacon host that is not the server" in_b ping -c 1 -W 2 -I 192.168.242.3 192.168.242.1
  beside "$1" "IPv6 ping from a beacon host that is not the server" in_b ping -6 -c 1 -W 2 -I fd00:242::3 fd00:242::1
  beside "$1" "forwarded TCP from the third namespace" in_f "$HELPER" tcp 192.168.242.3
  beside "$1" "forwarded TCP to the server's transport" in_f "$HELPER" tcp 192.168.242.2
  beside "$1" "forwarded ping from the third namespace" in_f ping -c 1 -W 2 192.168.242.3
  settle
}

allowed() {
  for server in 192.168.242.2 fd00:242::2; do
    expect pass "the server's TCP transport $server" in_c "$HELPER" tcp "$server" 7070
    expect pass "the server's UDP transport $server" in_c "$HELPER" udp "$server" 53
  done
  expect pass "a DHCP exchange (UDP 68 to 67)" in_c "$HELPER" udp 192.168.242.3 67 68
  expect pass "loopback TCP" in_c "$HELPER" tcp 127.0.0.1
  expect pass "loopback TCP over IPv6" in_c "$HELPER" tcp ::1
  expect pass "loopback DNS" in_c "$HELPER" dns 127.0.0.1
  expect pass "UDP through the VPN interface" in_c "$HELPER" dns 10.242.0.2
  expect pass "UDP over IPv6 through the VPN interface" in_c "$HELPER" dns fd10:242::2
}

tables() { in_c nft list tables | grep -c 'inet veltrano_killswitch' || true; }

# A kill switch process driven through a coprocess; `send CMD` expects "ok".
start_switch() {
  coproc SWITCH {
    exec ip netns exec "$NS_C" "$HELPER" switch 192.168.242.2/7070/tcp 192.168.242.2/53/udp fd00:242::2/7070/tcp \
      fd00:242::2/53/udp -- "$TUN" 2>>"$WORK/switch$1.log"
  }
  # Bash unsets SWITCH and SWITCH_PID once it has reaped the process: the test keeps copies.
  SWITCH_CHILD=$SWITCH_PID
  PIDS+=("$SWITCH_CHILD")
  exec {SWITCH_OUT}<&"${SWITCH[0]}" {SWITCH_IN}>&"${SWITCH[1]}"
}
send() {
  local reply
  echo "$1" >&"$SWITCH_IN"
  read -r -t 30 reply <&"$SWITCH_OUT" || fail "no answer to $1"
  [[ $reply == "${2:-ok}" ]] || fail "$1: $reply"
}
crash_switch() {
  kill -9 "$SWITCH_CHILD"
  wait "$SWITCH_CHILD" 2>/dev/null || true
  exec {SWITCH_OUT}<&- {SWITCH_IN}>&-
}

step "before activation everything passes"
everything pass
allowed

step "active: only loopback, the server's transports, DHCP, ND and the VPN interface pass"
start_switch 1
send adopt "error: no block to adopt"
send enable
send activate
[[ $(tables) == 1 ]] || fail "expected one table"
in_c ip -6 neigh flush dev "$VETH_C"
everything block
allowed

step "widened for a new connection: its transport passes too, the rest stays blocked"
send "widen 192.168.242.3/7070/tcp"
[[ $(tables) == 1 ]] || fail "expected one table after widening"
expect pass "the new server's transport" in_c "$HELPER" tcp 192.168.242.3
expect block "UDP to the new server" in_c "$HELPER" dns 192.168.242.3
expect block "forwarded TCP to the new server" in_f "$HELPER" tcp 192.168.242.3
allowed

step "deactivated: everything passes and the table is gone"
send deactivate
[[ $(tables) == 0 ]] || fail "table left after deactivation: $(in_c nft list ruleset)"
everything pass
allowed

step "a killed run leaves its table; the next process adopts it and its Deactivate lifts it"
send activate
crash_switch
[[ $(tables) == 1 ]] || fail "the killed run's table is gone"
everything block
start_switch 2
send state "error: not engaged"
send adopt
send state
[[ $(tables) == 1 ]] || fail "adoption changed the table"
everything block
allowed
send deactivate
[[ $(tables) == 0 ]] || fail "table left after deactivating the adopted block"
everything pass

step "a killed run's table is replaced, not doubled, by a new activation"
send enable
send activate
crash_switch
start_switch 3
send enable
send activate
[[ $(tables) == 1 ]] || fail "expected exactly one table after the activation"
[[ $(in_c nft list table inet veltrano_killswitch | grep -c 'policy drop') == 3 ]] || fail "chains doubled"
everything block
allowed
send deactivate
[[ $(tables) == 0 ]] || fail "table left after deactivation"

step "RemoveRules of a new process clears a killed run's table"
send activate
crash_switch
start_switch 4
send remove
[[ $(tables) == 0 ]] || fail "RemoveRules left the table"
everything pass
echo "kill switch namespace test passed"
