#!/usr/bin/env bash
# A change of network under a running download, through the protocol's service with the kill switch
# wired as the application wires it. The client has two links to a router, each with its own
# gateway; the server (a WireGuard beacon, or ss-server) sits behind the router, the web server
# behind the server (reachable only through the tunnel). Mid-download the first link loses its
# address and goes down and the default route moves to the second link, as when a laptop moves from
# a wired network to a wireless one. The download must go on through the tunnel within a few seconds
# (WireGuard: the same connection; Shadowsocks: a new one, as its relays' TCP connections cannot
# change their source address), the kill switch must stay off, and a capture on both links must
# show nothing but the tunnel's own transport from the connect to the disconnect request. The
# download ends, and its connection is gone, before that request: a connection still open when the
# tunnel goes away answers its peer's late packets in the clear, after the user asked for it.
# Usage: roaming.sh wireguard|shadowsocks VELTRANO_WGD DEAD_SERVER_CLIENT TUN2SOCKS_DIR
KIND=$1
WGD=$2
DEAD_CLIENT=$3
source "$(dirname "$0")/../../../wireguard/tests/netns/lib.sh"
source "$(dirname "$0")/../../../firewall/tests/netns/dead_server_netns_lib.sh"
if [[ $KIND == shadowsocks ]]; then
  # A root run of the client finds tun2socks only beside its executable.
  mkdir -p "$WORK/bin"
  cp "$DEAD_CLIENT" "$4/tun2socks" "$WORK/bin/"
  DEAD_CLIENT=$WORK/bin/$(basename "$DEAD_CLIENT")
fi

NS_C=vr-$TAG-c
NS_R=vr-$TAG-r
NS_B=vr-$TAG-b
LINK_A=vrca$TAG   # client side of the first link; the router's side is vrra
LINK_B=vrcb$TAG
BEACON_IF=vrwg$TAG
OUTER_B=10.83.3.2  # the server, behind the router
RESUME_LIMIT=5     # seconds from the move to the download going on
# What the download must gain after the move to count as going on: more than the client's buffers
# can hold (its receive buffers are capped to 256 KB in the world), so the bytes came through the
# tunnel after the move.
RESUME_BYTES=1000000
# What differs: the web server's address behind the server, the tunnel's device, the transport.
if [[ $KIND == wireguard ]]; then
  WEB=$TUNNEL_B
  VPN_IF=veltrano
  TRANSPORT="UDP"
  PORT=51820
else
  WEB=10.84.0.1
  VPN_IF=vrtun$TAG
  TRANSPORT="(Flags|UDP)"
  PORT=8388
fi

in_r() { ip netns exec "$NS_R" "$@"; }

world() {
  NAMESPACES+=("$NS_C" "$NS_R" "$NS_B")  # deleted at exit, also after a set-up that failed half way
  for ns in "$NS_C" "$NS_R" "$NS_B"; do
    ip netns add "$ns"
    ip netns exec "$ns" ip link set lo up
  done
  ip link add "$LINK_A" netns "$NS_C" type veth peer name "vrra$TAG" netns "$NS_R"
  ip link add "$LINK_B" netns "$NS_C" type veth peer name "vrrb$TAG" netns "$NS_R"
  ip link add "vrrs$TAG" netns "$NS_R" type veth peer name "vrbs$TAG" netns "$NS_B"
  in_c ip addr add 10.83.1.2/24 dev "$LINK_A"
  in_c ip addr add 10.83.2.2/24 dev "$LINK_B"
  in_r ip addr add 10.83.1.1/24 dev "vrra$TAG"
  in_r ip addr add 10.83.2.1/24 dev "vrrb$TAG"
  in_r ip addr add 10.83.3.1/24 dev "vrrs$TAG"
  in_b ip addr add "$OUTER_B/24" dev "vrbs$TAG"
  for link in "vrra$TAG" "vrrb$TAG" "vrrs$TAG"; do in_r ip link set "$link" up; done
  in_c ip link set "$LINK_A" up
  in_c ip link set "$LINK_B" up
  in_b ip link set "vrbs$TAG" up
  in_r sysctl -qw net.ipv4.ip_forward=1
  in_c ip route add default via 10.83.1.1 dev "$LINK_A"
  # The default maximum (32 MB) lets a rate-limited download buffer seconds of data in the client,
  # which would go on arriving after the move without any packet on the new link.
  in_c sysctl -qw net.ipv4.tcp_rmem="4096 131072 262144"
  in_b ip route add default via 10.83.3.1
}

# capture_start NAME LINK: tcpdump on a client link, every IP packet, into WORK/NAME.pcap.
capture_start() {
  ip netns exec "$NS_C" tcpdump -i "$2" -n -U -w "$WORK/$1.pcap" ip or ip6 >"$WORK/$1.tcpdump.log" 2>&1 &
  PIDS+=($!)
  CAPTURES+=($!)
  for _ in $(seq 50); do grep -q 'listening on' "$WORK/$1.tcpdump.log" && return 0; sleep 0.1; done
  fail "tcpdump on $2 did not start"
}
# matches NAME PATTERN: how many packets of a whole capture match PATTERN. (Not `grep -q`: it ends
# the pipe at the first match, tcpdump dies writing into it, and pipefail fails the check.)
matches() {
  tcpdump -r "$WORK/$1.pcap" -n 2>/dev/null | grep -c -E "$2" || true
}
# connected NAME: the packets of a capture from the connect to the disconnect request, one line each.
connected() {
  tcpdump -r "$WORK/$1.pcap" -n -tt 2>/dev/null | awk -v a="$CONNECTED_AT" -v b="$DISCONNECT_AT" '$1 >= a && $1 < b'
}
# leaks NAME: those of them that are not the tunnel's transport, nor the link's own IPv6 chatter
# (neighbour and router discovery, multicast listener reports).
leaks() {
  connected "$1" |
    grep -v -E "10\.83\.[12]\.2\.[0-9]+ > $OUTER_B\.$PORT: $TRANSPORT|$OUTER_B\.$PORT > 10\.83\.[12]\.2\.[0-9]+: $TRANSPORT|ICMP6, (router|neighbor) (solicitation|advertisement)|ICMP6, multicast listener" ||
    true
}
# received: bytes of the download so far.
received() { stat -c %s "$WORK/blob.out" 2>/dev/null || echo 0; }

world
CAPTURES=()
if [[ $KIND == wireguard ]]; then
  beacon wgd
  KILL_SWITCH=true write_params ""
else
  PASSWORD=$(head -c 12 /dev/urandom | base64)
  in_b ip addr add "$WEB/32" dev lo
  ip netns exec "$NS_B" ss-server -s "$OUTER_B" -p "$PORT" -k "$PASSWORD" -m chacha20-ietf-poly1305 -u >"$WORK/ss-server.log" 2>&1 &
  PIDS+=($!)
  printf '{"tunnelIdentifier":"veltrano-ss","protocol":"shadowsocks","serverAddress":"%s","serverPort":%s,"password":"%s","method":"chacha20-ietf-poly1305","tunName":"%s","tunIP":"192.168.123.1","primaryInterface":"%s","dnsServers":["%s"],"killSwitch":true}' \
    "$OUTER_B" "$PORT" "$PASSWORD" "$VPN_IF" "$LINK_A" "$WEB" >"$WORK/params.json"
fi
mkdir -p "$WORK/www"
head -c 40000000 /dev/urandom >"$WORK/www/blob"
ip netns exec "$NS_B" python3 -m http.server --bind "$WEB" --directory "$WORK/www" 8080 >"$WORK/http.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 50); do in_b bash -c "exec 3<>/dev/tcp/$WEB/8080" 2>/dev/null && break; sleep 0.1; done
for _ in $(seq 50); do in_b bash -c "exec 3<>/dev/tcp/$OUTER_B/$PORT" 2>/dev/null && break; sleep 0.1; done

step "the captures see clear traffic on both links before the tunnel"
capture_start link-a "$LINK_A"
capture_start link-b "$LINK_B"
in_c ping -c 1 -W 2 "$OUTER_B" >/dev/null || fail "the beacon is unreachable over the first link"
in_c ping -c 1 -W 2 -I "$LINK_B" 10.83.2.1 >/dev/null || fail "the router is unreachable over the second link"

step "$KIND: connect, download"
dead_client_start "$KIND" "$WORK/params.json" "$VPN_IF"
CONNECTED_AT=$(date +%s.%N)
# Started again whenever it ends, as a browser or a package manager retries: a Shadowsocks relay is
# a TCP connection from the old address, which cannot move with the machine, and tun2socks resets
# the download's connection at the move.
ip netns exec "$NS_C" bash -c "trap 'kill \$c 2>/dev/null; wait \$c; exit' TERM
  while :; do
    echo start >>$WORK/starts
    curl -sS --max-time 30 --limit-rate 2M --speed-limit 1 --speed-time 2 http://$WEB:8080/blob >>$WORK/blob.out &
    c=\$!
    wait \$c
    sleep 0.1
  done" >"$WORK/curl.log" 2>&1 &
DOWNLOAD=$!
PIDS+=($DOWNLOAD)
for _ in $(seq 100); do (($(received) > 2000000)) && break; sleep 0.1; done
(($(received) > 2000000)) || fail "the download through the tunnel did not start"

step "the uplink moves to the second link, with another gateway"
moved_at=$(date +%s.%N)
at_move=$(received)
in_c ip addr flush dev "$LINK_A"
in_c ip link set "$LINK_A" down
in_c ip route add default via 10.83.2.1 dev "$LINK_B"
resumed_at=""
resume_deadline=$(awk -v t="$moved_at" -v l="$RESUME_LIMIT" 'BEGIN { printf "%.3f", t + l }')
while awk -v now="$(date +%s.%N)" -v d="$resume_deadline" 'BEGIN { exit !(now < d) }'; do
  if (($(received) > at_move + RESUME_BYTES)); then
    resumed_at=$(date +%s.%N)
    break
  fi
  sleep 0.05
done
[[ -n $resumed_at ]] || fail "the download did not go on within $RESUME_LIMIT s of the move"
echo "move to download going on: $(awk -v a="$resumed_at" -v b="$moved_at" 'BEGIN { printf "%.1f", a - b }') s"
kill "$DOWNLOAD"
wait "$DOWNLOAD" 2>/dev/null || true
# Ended by a signal with data unread, the download's socket resets its connection and is gone.
for _ in $(seq 50); do
  [[ -z $(in_c ss -Htn state connected exclude time-wait dst "$WEB:8080") ]] && break
  sleep 0.1
done
[[ -z $(in_c ss -Htn state connected exclude time-wait dst "$WEB:8080") ]] || fail "the download's connection is still open"
if [[ $KIND == wireguard ]]; then
  (($(wc -l <"$WORK/starts") == 1)) || fail "the download's connection did not survive the move"
  grep -q -E '"message":"(The way out toward the server changed|A route to the server is back): handshaking afresh"' "$WORK/client.log" ||
    fail "no fresh handshake after the move"
  ! grep -q '"message":"Server stopped answering"' "$WORK/client.log" || fail "the move was taken for a dead server"
fi

step "no kill switch, no leak"
DISCONNECT_AT=$(date +%s.%N)
echo disconnect >&"$DEAD_IN"
dead_client_expect disconnected 30
wait "$DEAD_CHILD" || fail "client exit status"
! grep -q "kill switch active" "$WORK/client.out" || fail "the kill switch came on at the change of network"
for pid in "${CAPTURES[@]}"; do kill -INT "$pid"; wait "$pid" 2>/dev/null || true; done
(($(matches link-a "> $OUTER_B: ICMP echo request") > 0)) || fail "the first link's capture saw nothing"
(($(matches link-b "> 10.83.2.1: ICMP echo request") > 0)) || fail "the second link's capture saw nothing"
first_b=$(connected link-b | grep -E "$OUTER_B\.$PORT > 10\.83\.2\.2\.[0-9]+: $TRANSPORT" | awk 'NR == 1 { print $1 }')
[[ -n $first_b ]] || fail "no tunnel transport from the server on the second link after the move"
echo "move to the server's first packet on the second link: $(awk -v a="$first_b" -v b="$moved_at" 'BEGIN { printf "%.1f", a - b }') s"
for link in link-a link-b; do
  [[ -z $(leaks "$link") ]] || fail "$link: packets beside the tunnel: $(leaks "$link" | head -5)"
done
[[ -z $(in_c ip -4 rule show | grep -E '^3032[23]:') && -z $(in_c ip -4 route show table all proto 86) ]] ||
  fail "rules or routes left after Disconnect"
echo "PASS"
