# Shared set-up of the WireGuard service namespace tests and the connect-time benchmark: a client
# namespace whose default route leads over a veth to a beacon namespace, and a beacon running a
# userspace WireGuard peer. Source it; everything started is ended and both namespaces are
# deleted on exit (tests/netns/common.sh).
source "$(dirname "${BASH_SOURCE[0]}")/../../../../tests/netns/common.sh"

TAG=$$
NS_C=vtn-wgs-$TAG-c
NS_B=vtn-wgs-$TAG-b
VETH_C=vwsc$TAG
VETH_B=vwsb$TAG
BEACON_IF=vwst$TAG
OUTER_C=10.77.0.2
OUTER_B=10.77.0.1
TUNNEL_C=10.78.0.2
TUNNEL_B=10.78.0.1
netns_test vtn-wgs
EXIT_FILES+=("/var/run/wireguard/$BEACON_IF.sock")

# Started in the background, a command runs as `ip netns exec` directly, never through these
# functions, so that its pid is the command's own.
in_c() { ip netns exec "$NS_C" "$@"; }
in_b() { ip netns exec "$NS_B" "$@"; }

# The two namespaces; the client's only way out is the beacon.
namespaces() {
  netns_veth_pair "$NS_C" "$VETH_C" "$OUTER_C/24" "$NS_B" "$VETH_B" "$OUTER_B/24"
  in_c ip route add default via "$OUTER_B"
}

# beacon KIND [AMNEZIA_UAPI_LINES]: KIND is wgd (veltrano-wgd) or wireguard-go; keys in WORK.
beacon() {
  local kind=$1
  local daemon=("$WGD")
  [[ $kind == wireguard-go ]] && daemon=(wireguard-go)
  start_in "$NS_B" beacon "${daemon[@]}" -f "$BEACON_IF"
  BEACON_PID=$LAST_PID
  netns_wait test -e "/var/run/wireguard/$BEACON_IF.sock" || fail "beacon socket did not appear"
  wg genkey >"$WORK/beacon.key"
  wg genkey >"$WORK/client.key"
  in_b wg set "$BEACON_IF" private-key "$WORK/beacon.key" listen-port 51820 \
    peer "$(wg pubkey <"$WORK/client.key")" allowed-ips "$TUNNEL_C/32"
  in_b ip addr add "$TUNNEL_B/24" dev "$BEACON_IF"
  in_b ip link set "$BEACON_IF" mtu 1420 up
}

# amnezia_settings HELPER: gives the beacon AmneziaWG settings (through the engine namespace tests'
# helper) and sets PARAMS_EXTRA to the same settings as members of the client's parameter map.
amnezia_settings() {
  local answer
  answer=$(printf 'set=1\njc=4\njmin=40\njmax=70\ns1=15\ns2=25\nh1=101\nh2=102\nh3=103\nh4=104\n\n' |
    "$1" uapi "/var/run/wireguard/$BEACON_IF.sock")
  [[ $answer == *errno=0* ]] || fail "beacon refused the AmneziaWG settings: $answer"
  PARAMS_EXTRA=', "Jc": 4, "Jmin": 40, "Jmax": 70, "S1": 15, "S2": 25, "H1": 101, "H2": 102, "H3": 103, "H4": 104'
}

# The client's connection parameter map, with extra JSON members appended ("" for none).
write_params() {
  cat >"$WORK/params.json" <<JSON
{"clientPrivateKey": "$(cat "$WORK/client.key")", "clientAddress": "$TUNNEL_C/32",
 "dnsServers": "$TUNNEL_B", "serverPublicKey": "$(wg pubkey <"$WORK/beacon.key")",
 "serverAddress": "$OUTER_B", "serverPort": 51820, "allowedIps": "0.0.0.0/0",
 "killSwitch": ${KILL_SWITCH:-false} $1}
JSON
}
