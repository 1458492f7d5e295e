# Shared set-up for the engine's namespace tests: two namespaces joined by a veth pair, cleanup of
# everything started (tests/netns/common.sh), and small checks. Source it; call netns_pair first.
source "$(dirname "${BASH_SOURCE[0]}")/../../../tests/netns/common.sh"

TAG=$$
NS_A=vtn-eng-$TAG-a
NS_B=vtn-eng-$TAG-b
VETH_A=vtnva$TAG
VETH_B=vtnvb$TAG
OUTER_A=192.168.241.1
OUTER_B=192.168.241.2
OUTER6_A=fd00:241::1
OUTER6_B=fd00:241::2
netns_test vtn-eng

in_a() { ip netns exec "$NS_A" "$@"; }
in_b() { ip netns exec "$NS_B" "$@"; }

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
  netns_veth_pair "$NS_A" "$VETH_A" "$OUTER_A/24" "$NS_B" "$VETH_B" "$OUTER_B/24"
  in_a ip -6 addr add "$OUTER6_A/64" dev "$VETH_A" nodad
  in_b ip -6 addr add "$OUTER6_B/64" dev "$VETH_B" nodad
}

# start_daemon NS IFNAME COMMAND...: runs a userspace WireGuard daemon in the foreground in NS.
start_daemon() {
  local ns=$1 ifname=$2
  shift 2
  start_in "$ns" "$ifname" "$@" -f "$ifname"
  EXIT_FILES+=("/var/run/wireguard/$ifname.sock")
  netns_wait test -e "/var/run/wireguard/$ifname.sock" || fail "/var/run/wireguard/$ifname.sock did not appear"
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

# tunnel_throughput ENDPOINT_OF_A ENDPOINT_OF_B SECONDS DAEMON...: one iperf3 run from A to B
# through a tunnel between two fresh daemons (IF_A, IF_B, tunnel MTU 1420); sets THROUGHPUT (Gbit/s)
# and DAEMON_STATS, what both daemons did over the iperf3 run: "VOLUNTARY NONVOLUNTARY FUTEX PACKETS"
# (context switches, futex calls as perf counts them or - without perf, datagrams as daemon_counters
# counts them). It runs in this shell, not a subshell, so that the cleanup knows every daemon and socket.
tunnel_throughput() {
  local endpoint_a=$1 endpoint_b=$2 seconds=$3 vol0 nonvol0 packets0 vol1 nonvol1 packets1
  shift 3
  [[ -e $WORK/a.key ]] || { wg genkey >"$WORK/a.key"; wg genkey >"$WORK/b.key"; }
  local daemon_pids_before=${#PIDS[@]}
  start_daemon "$NS_A" "$IF_A" "$@"
  start_daemon "$NS_B" "$IF_B" "$@"
  tunnel_address "$NS_A" "$IF_A" 10.243.0.1 fd10:243::1
  tunnel_address "$NS_B" "$IF_B" 10.243.0.2 fd10:243::2
  in_a wg set "$IF_A" private-key "$WORK/a.key" listen-port 51820 \
    peer "$(wg pubkey <"$WORK/b.key")" allowed-ips 10.243.0.2/32 endpoint "$endpoint_b"
  in_b wg set "$IF_B" private-key "$WORK/b.key" listen-port 51821 \
    peer "$(wg pubkey <"$WORK/a.key")" allowed-ips 10.243.0.1/32 endpoint "$endpoint_a"
  in_b iperf3 -s -1 -B 10.243.0.2 >/dev/null 2>&1 &
  local server=$!
  PIDS+=($server)
  for _ in $(seq 50); do in_b ss -ltn | grep -q ':5201 ' && break; sleep 0.1; done
  in_a ping -c 1 -W 5 10.243.0.2 >/dev/null || fail "no tunnel through $*"
  local daemons=("${PIDS[@]:$daemon_pids_before:2}") before after futex=- perf=
  if command -v perf >/dev/null; then
    perf stat -x, -e syscalls:sys_enter_futex -p "${daemons[0]},${daemons[1]}" -o "$WORK/perf.csv" 2>/dev/null &
    perf=$!
    PIDS+=($perf)
  fi
  before=$(daemon_counters "${daemons[@]}")
  in_a iperf3 -c 10.243.0.2 -t "$seconds" -J >"$WORK/iperf.json" || fail "iperf3 through $*"
  after=$(daemon_counters "${daemons[@]}")
  if [[ -n $perf ]]; then
    kill -INT "$perf"
    wait "$perf" 2>/dev/null || true
    futex=$(awk -F, '/sys_enter_futex/ {print $1 + 0}' "$WORK/perf.csv")
  fi
  wait "$server" || true
  for pid in "${PIDS[@]:$daemon_pids_before}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  PIDS=("${PIDS[@]:0:$daemon_pids_before}")
  THROUGHPUT=$(tr -d ' \t\n' <"$WORK/iperf.json" | grep -o '"sum_received":{[^}]*}' |
    grep -o '"bits_per_second":[0-9.e+]*' | awk -F: '{printf "%.3f\n", $2 / 1e9}')
  read -r vol0 nonvol0 packets0 <<<"$before"
  read -r vol1 nonvol1 packets1 <<<"$after"
  DAEMON_STATS="$((vol1 - vol0)) $((nonvol1 - nonvol0)) ${futex:--} $((packets1 - packets0))"
}

# daemon_counters PID_A PID_B: the voluntary and nonvoluntary context switches of both daemons'
# threads together, then the packets both carried, counted as full-size datagrams (the bytes both
# sent and received through the tunnel over 1452, a 1420-byte packet sealed).
daemon_counters() {
  local vol=0 nonvol=0 task v n
  for task in /proc/"$1"/task/* /proc/"$2"/task/*; do
    read -r v n < <(awk '/^voluntary_ctxt_switches/ {v = $2} /^nonvoluntary_ctxt_switches/ {n = $2} END {print v + 0, n + 0}' \
      "$task/status" 2>/dev/null || echo "0 0")
    vol=$((vol + v))
    nonvol=$((nonvol + n))
  done
  local bytes
  bytes=$({ in_a wg show "$IF_A" transfer; in_b wg show "$IF_B" transfer; } | awk '{s += $2 + $3} END {printf "%d", s}')
  echo "$vol $nonvol $((bytes / 1452))"
}
