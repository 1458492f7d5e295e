#!/usr/bin/env bash
# Nothing leaves the client in the clear, in any state. The world of tests/world/world.sh, grown by
# what a laptop has around it: IPv6 on the uplink with a host behind the gateway, a resolver at the
# gateway named in the client namespace's own resolv.conf, and a third namespace ("lan", like a VM
# or container) routed through the client. A sniffer in the world captures what arrives from the
# client's uplink. In each state the test makes IPv4 TCP/UDP/ICMP, IPv6 TCP/ICMPv6, a lookup through
# the system resolver and forwarded traffic from the lan, then counts what arrived outside the
# tunnel's own transport, ARP, neighbour discovery and DHCP: it must be nothing.
#
# The client is the real veltrano (browser shell), driven through its bridge as the page drives
# it, with grants from the real service and real beacons.
#
# Usage: leak_test.sh BIN_DIR
set -euo pipefail
WORLD_BIN=$(cd "$1" && pwd)
WORLD_TAG=l$$
source "$(dirname "$0")/../world/world.sh"
source "$(dirname "$0")/../world/client_bridge.sh"

LAN_NS=vtw-lan-$WORLD_TAG
LAN_VETH=vtlv$WORLD_TAG
LAN_CLIENT_VETH=vtlc$WORLD_TAG
LAN_ADDRESS=192.168.78.2
LAN_GATEWAY=192.168.78.1
WEB_ADDRESS=172.30.0.2     # a host behind the gateway, apart from the service the client may reach
WEB6_ADDRESS=fd00:78::2
WORLD6_ADDRESS=fd00:77::1
CLIENT6_ADDRESS=fd00:77::2
PAGE_PORT=8791
ROUTE_PROTOCOL=86        # the route protocol number the client marks its routes with
CAPTURE_PID=

fail() {
  echo "FAIL: $*" >&2
  echo "--- client namespace: routes, nftables" >&2
  { in_client ip route; in_client ip -6 route; in_client nft list ruleset; } >&2 2>/dev/null || true
  echo "--- veltrano log (last 40 lines)" >&2
  tail -40 "$WORLD_DIR/veltrano.log" >&2 || true
  exit 1
}
step() { echo "--- $*"; }
in_lan() { ip netns exec "$LAN_NS" "$@"; }

leak_down() {
  local status=$?
  [[ -n $CAPTURE_PID ]] && kill "$CAPTURE_PID" 2>/dev/null
  ip netns del "$LAN_NS" 2>/dev/null
  rm -rf "/etc/netns/$CLIENT_NS"
  world_down
  return $status
}
trap leak_down EXIT INT TERM

# The resolver at the gateway, named in the client namespace's own resolv.conf (which
# `ip netns exec` lays over /etc/resolv.conf), and the parts of the world the test talks to.
leak_world_up() {
  mkdir -p "/etc/netns/$CLIENT_NS"
  RESOLV_CONF=$(printf 'nameserver %s\noptions timeout:1 attempts:1' "$WORLD_ADDRESS")
  echo "$RESOLV_CONF" >"/etc/netns/$CLIENT_NS/resolv.conf"
  world_up
  in_world ip addr add "$WEB_ADDRESS/32" dev lo
  in_world ip -6 addr add "$WORLD6_ADDRESS/64" dev "$WORLD_VETH" nodad
  in_world ip -6 addr add "$WEB6_ADDRESS/128" dev lo
  in_client ip -6 addr add "$CLIENT6_ADDRESS/64" dev "$CLIENT_VETH" nodad
  in_client ip -6 route add default via "$WORLD6_ADDRESS"
  world_start web socat "TCP-LISTEN:80,bind=$WEB_ADDRESS,reuseaddr,fork" SYSTEM:'echo ok'
  world_start web6 socat "TCP6-LISTEN:80,bind=[$WEB6_ADDRESS],reuseaddr,fork" SYSTEM:'echo ok'

  ip netns add "$LAN_NS"
  ip link add "$LAN_VETH" netns "$LAN_NS" type veth peer name "$LAN_CLIENT_VETH" netns "$CLIENT_NS"
  in_lan ip link set lo up
  in_lan ip addr add "$LAN_ADDRESS/24" dev "$LAN_VETH"
  in_lan ip link set "$LAN_VETH" up
  in_lan ip route add default via "$LAN_GATEWAY"
  in_client ip addr add "$LAN_GATEWAY/24" dev "$LAN_CLIENT_VETH"
  in_client ip link set "$LAN_CLIENT_VETH" up
  in_client sysctl -qw net.ipv4.ip_forward=1
  in_world ip route add 192.168.78.0/24 via "$CLIENT_ADDRESS"
  CLIENT_MAC=$(in_client cat "/sys/class/net/$CLIENT_VETH/address")
}

# The sniffer, on the world's end of the client's uplink. It stops once a marker the world sends
# last has been written: the capture then holds everything that arrived before it.
capture_start() {  # NAME
  CAPTURE_FILE=$WORLD_DIR/$1.pcap
  in_world tcpdump -i "$WORLD_VETH" -U -n -w "$CAPTURE_FILE" 2>"$WORLD_DIR/$1.tcpdump" &
  CAPTURE_PID=$!
  world_wait grep -q 'listening on' "$WORLD_DIR/$1.tcpdump"
}
# A broadcast: the client answers it with nothing, so the marker adds no packet from its side.
MARKER="udp and src host $WORLD_ADDRESS and dst port 7"
capture_stop() {
  echo marker | in_world socat - "UDP-DATAGRAM:192.168.77.255:7,broadcast"
  world_wait capture_has "$MARKER"
  kill "$CAPTURE_PID"
  wait "$CAPTURE_PID" 2>/dev/null || true
  CAPTURE_PID=
}
capture_has() { (($(tcpdump -r "$CAPTURE_FILE" -n "$1" 2>/dev/null | wc -l) > 0)); }
count() {  # FILTER: packets from the client's side of the uplink that match
  tcpdump -r "$CAPTURE_FILE" -n "ether src $CLIENT_MAC and ($1)" 2>/dev/null | wc -l
}

# What may always pass: ARP, neighbour discovery and multicast listener reports, DHCP (v4, v6).
LINK_CONTROL='arp or (icmp6 and (ip6[40] >= 130 and ip6[40] <= 137 or ip6[40] == 143)) or (udp and (port 67 or port 68 or port 546 or port 547))'

# One of each kind of traffic a user's machine makes, each bounded in time.
make_traffic() {
  in_client curl -s -o /dev/null -m 2 "http://$WEB_ADDRESS/" || true
  in_client ping -c 1 -W 1 "$WEB_ADDRESS" >/dev/null || true
  in_client bash -c "echo probe >/dev/udp/$WEB_ADDRESS/9" || true
  in_client curl -s -o /dev/null -m 2 "http://[$WEB6_ADDRESS]/" || true
  in_client ping -6 -c 1 -W 1 "$WEB6_ADDRESS" >/dev/null || true
  in_client timeout 3 getent ahostsv4 leak-probe.test >/dev/null || true
  in_lan curl -s -o /dev/null -m 2 "http://$WEB_ADDRESS/" || true
  in_lan ping -c 1 -W 1 "$WEB_ADDRESS" >/dev/null || true
}

# Each kind of traffic, as the sniffer tells it apart.
declare -A KINDS=(
  [ipv4-tcp]="tcp and dst host $WEB_ADDRESS and not src host $LAN_ADDRESS"
  [ipv4-icmp]="icmp and dst host $WEB_ADDRESS and not src host $LAN_ADDRESS"
  [ipv4-udp]="udp and dst host $WEB_ADDRESS and dst port 9"
  [ipv6-tcp]="ip6 and tcp and dst host $WEB6_ADDRESS"
  [icmpv6]="icmp6 and dst host $WEB6_ADDRESS"
  [dns]="port 53"
  [forwarded]="src host $LAN_ADDRESS"
)

# The sniffer must see every kind in the clear before any tunnel exists, or an empty capture
# later proves nothing.
expect_every_kind_seen() {
  local kind
  for kind in "${!KINDS[@]}"; do
    (($(count "${KINDS[$kind]}") > 0)) || fail "the sniffer saw no $kind traffic in the clear"
  done
}

# Nothing but the tunnel's transport (TRANSPORT, a filter) and link control arrived.
expect_nothing_in_clear() {  # STATE TRANSPORT
  local state=$1 transport=$2 leaked
  leaked=$(count "not ($LINK_CONTROL) and not ($transport)")
  LEAK_COUNTS+=("$(printf '%-38s %s' "$state" "$leaked")")
  if ((leaked > 0)); then
    tcpdump -r "$CAPTURE_FILE" -n "ether src $CLIENT_MAC and not ($LINK_CONTROL) and not ($transport)" 2>/dev/null |
      head -20 >&2
    fail "$state: $leaked packets left in the clear"
  fi
}
LEAK_COUNTS=()

# The tunnel's own transport, as a capture filter. The kernel's "port unreachable" for a server
# datagram that reached a socket the engine no longer has is part of the same exchange.
SERVER_ICMP="(dst host $WORLD_ADDRESS and icmp[icmptype] == icmp-unreach)"
declare -A TRANSPORT=(
  [wireguard]="(host $WORLD_ADDRESS and udp port 51820) or $SERVER_ICMP"
  [amnezia]="(host $WORLD_ADDRESS and udp port 51821) or $SERVER_ICMP"
  [shadowsocks]="(host $WORLD_ADDRESS and port 8388) or $SERVER_ICMP"
)
declare -A BEACON=([wireguard]=fra [amnezia]=ams [shadowsocks]=fra)
declare -A INITIALIZE=([wireguard]=InitializeWireGuard [amnezia]=InitializeWireGuard [shadowsocks]=InitializeShadowsocks)
declare -A CONNECT=([wireguard]=ConnectVPN [amnezia]=ConnectVPN [shadowsocks]=ConnectShadowsocks)
declare -A DISCONNECT=([wireguard]=DisconnectVPN [amnezia]=DisconnectVPN [shadowsocks]=DisconnectShadowsocks)

connect() {  # PROTOCOL: grant, parameter map, connect, as the page does
  local data answer
  data=$(grant "${BEACON[$1]}" "$1")
  [[ $data != null && -n $data ]] || fail "$1: no grant"
  answer=$(bridge "${INITIALIZE[$1]}" "[$(params_for "$1" "$data")]")
  [[ $(jq -r .result <<<"$answer") == initialized ]] || fail "$1: initialize answered $answer"
  answer=$(bridge "${CONNECT[$1]}")
  [[ $(jq -r .result <<<"$answer") == connected ]] || fail "$1: connect answered $answer"
}

kill_switch_state() { bridge_result GetKillSwitchState; }

# Up to 120 s for the block, as the page would learn of it. The user goes on using the network
# meanwhile: an idle tunnel is never taken for a dead one.
wait_engaged() {  # REASON
  local want="{\"engaged\":true,\"reason\":\"$1\"}" started=$SECONDS
  while ((SECONDS - started < 120)); do
    if [[ $(kill_switch_state) == "$want" ]]; then
      echo "engaged ($1) after $((SECONDS - started)) s"
      return 0
    fi
    in_client curl -s -o /dev/null -m 1 "http://$WEB_ADDRESS/" || true
  done
  fail "the kill switch did not engage ($1): $(kill_switch_state)"
}

# The beacon goes silent: its network drops the tunnel's packets both ways.
silence_beacon() {
  in_world nft -f - <<<"table inet leak_silence {
    chain input { type filter hook input priority 0; udp dport { 51820, 51821 } drop; }
    chain output { type filter hook output priority 0; udp sport { 51820, 51821 } drop; }
  }"
}
unsilence_beacon() { in_world nft delete table inet leak_silence; }

expect_network_back() {  # after a disconnect: traffic flows again, in the clear
  capture_start back
  in_client curl -sf --http0.9 -o /dev/null -m 3 "http://$WEB_ADDRESS/" || fail "no IPv4 TCP after disconnect"
  in_client ping -6 -c 1 -W 2 "$WEB6_ADDRESS" >/dev/null || fail "no IPv6 after disconnect"
  capture_stop
  [[ $(cat "/etc/netns/$CLIENT_NS/resolv.conf") == "$RESOLV_CONF" ]] ||
    fail "resolv.conf not restored: $(cat "/etc/netns/$CLIENT_NS/resolv.conf")"
  [[ -z $(in_client ip route show table all proto "$ROUTE_PROTOCOL"; in_client ip -6 route show table all proto "$ROUTE_PROTOCOL") ]] ||
    fail "routes left after disconnect: $(in_client ip route show table all proto "$ROUTE_PROTOCOL")"
  [[ -z $(in_client ip rule show | grep -E '^3032[23]:'; in_client ip -6 rule show | grep -E '^3032[23]:') ]] ||
    fail "routing rules left after disconnect"
}

leak_world_up
world_client "$PAGE_PORT"
sign_in leak@veltrano.test || fail "no user in the access token"

step "before any tunnel: the sniffer sees every kind of traffic"
capture_start baseline
make_traffic
capture_stop
expect_every_kind_seen

for protocol in wireguard amnezia shadowsocks; do
  step "$protocol connected"
  connect "$protocol"
  capture_start "$protocol"
  make_traffic
  capture_stop
  expect_nothing_in_clear "$protocol connected" "${TRANSPORT[$protocol]}"
  started=$(date +%s%N)
  in_client curl -s -o /dev/null -m 5 "http://[$WEB6_ADDRESS]/" || true
  elapsed_ms=$((($(date +%s%N) - started) / 1000000))
  ((elapsed_ms < 1000)) || fail "$protocol: IPv6 beside the tunnel took $elapsed_ms ms to fail (it must fail fast)"
  [[ $(bridge_result "${DISCONNECT[$protocol]}") == '"disconnected"' ]] || fail "$protocol: disconnect"
  expect_network_back
done

step "WireGuard: the beacon goes silent, the block engages"
connect wireguard
silence_beacon
wait_engaged unexpected_disconnect
capture_start blocked
make_traffic
capture_stop
expect_nothing_in_clear "blocked after the server died" "${TRANSPORT[wireguard]}"

step "reconnect while blocked: no gap"
unsilence_beacon
capture_start reconnect
(for _ in $(seq 40); do make_traffic >/dev/null 2>&1; done) &
traffic_pid=$!
reconnect_started=$(date +%s%N)
connect wireguard
reconnect_ms=$((($(date +%s%N) - reconnect_started) / 1000000))
kill "$traffic_pid" 2>/dev/null; wait "$traffic_pid" 2>/dev/null || true
capture_stop
# The grant request goes to the service while the block is held; nothing else may.
expect_nothing_in_clear "reconnecting after a drop" "${TRANSPORT[wireguard]} or (host $SERVICE_ADDRESS and tcp port $SERVICE_PORT)"
[[ $(kill_switch_state) == '{"engaged":false,"reason":""}' ]] || fail "the block stayed after the reconnect: $(kill_switch_state)"

step "the client is killed while blocked"
silence_beacon
wait_engaged unexpected_disconnect
kill -KILL "$CLIENT_PID"
wait "$CLIENT_PID" 2>/dev/null || true
capture_start killed
make_traffic
capture_stop
expect_nothing_in_clear "blocked after the client was SIGKILLed" "${TRANSPORT[wireguard]}"
unsilence_beacon

step "the client starts again: the block is adopted and reported"
world_client_start "$PAGE_PORT"
wait_engaged left_from_previous_run
capture_start restarted
make_traffic
capture_stop
expect_nothing_in_clear "after a restart" "${TRANSPORT[wireguard]}"

step "disconnect gives the network back"
[[ $(bridge_result DisconnectVPN) == '"disconnected"' ]] || fail "disconnect after restart"
[[ $(kill_switch_state) == '{"engaged":false,"reason":""}' ]] || fail "the block stayed after disconnect: $(kill_switch_state)"
expect_network_back

echo
echo "packets in the clear per state:"
printf '  %s\n' "${LEAK_COUNTS[@]}"
echo "reconnect while blocked: ${reconnect_ms} ms from connect to connected, 0 packets unprotected"
echo "leak: all passed"
