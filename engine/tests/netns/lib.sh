# Shared set-up for the engine's namespace tests: two namespaces joined by a veth pair, cleanup of
# everything started, and small checks. Source it; call netns_pair first.
set -euo pipefail
umask 077

TAG=$$
NS_A=vtn-eng-$TAG-a
NS_B=vtn-eng-$TAG-b
VETH_A=vtnva$TAG
VETH_B=vtnvb$TAG
OUTER_A=192.168.241.1
OUTER_B=192.168.241.2
OUTER6_A=fd00:241::1
OUTER6_B=fd00:241::2
WORK=$(mktemp -d /tmp/vtn-eng-XXXXXX)
PIDS=()
SOCKETS=()

cleanup() {
  local status=$?
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  ip netns del "$NS_A" 2>/dev/null || true
  ip netns del "$NS_B" 2>/dev/null || true
  for sock in "${SOCKETS[@]}"; do rm -f "$sock"; done
  [[ -n ${KEEP_WORK:-} ]] || rm -rf "$WORK"
  exit $status
}
trap cleanup EXIT INT TERM

in_a() { ip netns exec "$NS_A" "$@"; }
in_b() { ip netns exec "$NS_B" "$@"; }

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

step() { echo "--- $*"; }

# Fresh key pairs for both ends (public keys in PUB_A, PUB_B), set on IF_A (port 51820) and IF_B (51821).
interface_keys() {
  wg genkey >"$WORK/a.key"
  wg genkey >"$WORK/b.key"
  PUB_A=$(wg pubkey <"$WORK/a.key")
  PUB_B=$(wg pubkey <"$WORK/b.key")
  in_a wg set "$IF_A" private-key "$WORK/a.key" listen-port 51820
  in_b wg set "$IF_B" private-key "$WORK/b.key" listen-port 51821
}

netns_pair() {
  ip netns add "$NS_A"
  ip netns add "$NS_B"
  ip link add "$VETH_A" netns "$NS_A" type veth peer name "$VETH_B" netns "$NS_B"
  in_a ip addr add "$OUTER_A/24" dev "$VETH_A"
  in_b ip addr add "$OUTER_B/24" dev "$VETH_B"
  in_a ip -6 addr add "$OUTER6_A/64" dev "$VETH_A" nodad
  in_b ip -6 addr add "$OUTER6_B/64" dev "$VETH_B" nodad
  for ns in "$NS_A" "$NS_B"; do ip netns exec "$ns" ip link set lo up; done
  in_a ip link set "$VETH_A" up
  in_b ip link set "$VETH_B" up
}

# Waits up to 10 s for a path to exist.
wait_for_path() {
  for _ in $(seq 100); do
    [[ -e $1 ]] && return 0
    sleep 0.1
  done
  fail "$1 did not appear"
}

# start_daemon NS IFNAME COMMAND...: runs a userspace WireGuard daemon in the foreground in NS.
start_daemon() {
  local ns=$1 ifname=$2
  shift 2
  ip netns exec "$ns" "$@" -f "$ifname" >"$WORK/$ifname.log" 2>&1 &
  PIDS+=($!)
  SOCKETS+=("/var/run/wireguard/$ifname.sock")
  wait_for_path "/var/run/wireguard/$ifname.sock"
}

# tunnel_address NS IFNAME V4 V6: addresses and link of a tunnel interface.
tunnel_address() {
  ip netns exec "$1" ip addr add "$3/24" dev "$2"
  ip netns exec "$1" ip -6 addr add "$4/64" dev "$2" nodad
  ip netns exec "$1" ip link set "$2" mtu 1420 up
}

# Waits up to 10 s for tcpdump to report it is capturing.
start_capture() {
  local ns=$1 ifname=$2 file=$3
  ip netns exec "$ns" tcpdump -Z root --immediate-mode -i "$ifname" -U -w "$file" udp >"$WORK/tcpdump.log" 2>&1 &
  PIDS+=($!)
  CAPTURE_PID=$!
  for _ in $(seq 100); do
    grep -q "listening on" "$WORK/tcpdump.log" && return 0
    sleep 0.1
  done
  fail "tcpdump did not start"
}

stop_capture() {
  kill -INT "$CAPTURE_PID"
  wait "$CAPTURE_PID" 2>/dev/null || true
}

# transfer_check FROM_NS TO_NS TO_ADDRESS BYTES: a TCP stream arrives intact.
transfer_check() {
  local sink_out=$WORK/sink.$RANDOM
  ip netns exec "$2" "$HELPER" tcp-sink "$3" 7777 >"$sink_out" &
  local sink=$!
  PIDS+=($sink)
  for _ in $(seq 100); do grep -q listening "$sink_out" && break; sleep 0.1; done
  local sent
  sent=$(ip netns exec "$1" "$HELPER" tcp-source "$3" 7777 "$4") || fail "sending to $3"
  wait "$sink" || fail "receiving at $3"
  [[ $(tail -1 "$sink_out") == "$sent" ]] || fail "stream to $3 arrived damaged: sent $sent, got $(tail -1 "$sink_out")"
}
