#!/usr/bin/env bash
# A tunnel's network changes in a client namespace joined to a peer namespace by a veth pair, made
# by the real Linux backend (network_netns_tool): while up, the namespace's own resolver file names
# the tunnel's server, an IPv6 TCP connect to the peer is reset at once, a DNS query to the
# namespace's original resolver is rejected, while IPv4 to the peer still passes and DNS into the
# tunnel device is not rejected; a second client's start leaves the live client's changes alone;
# after the undo everything is as before. A killed client's changes are removed by the next start.
# Usage: guard.sh TOOL   (as root)
set -euo pipefail
TOOL=$1
TAG=$$
NS_C=vtn-net-$TAG-c
NS_P=vtn-net-$TAG-p
VETH_C=vtnnc$TAG
VETH_P=vtnnp$TAG
DEV=vtun0
WORK=$(mktemp -d /tmp/vtn-net-XXXXXX)
PIDS=()
ORIGINAL=$'# the namespace\'s own resolver\nnameserver 10.231.0.2\n'

cleanup() {
  local status=$?
  for pid in "${PIDS[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  ip netns del "$NS_C" 2>/dev/null || true
  ip netns del "$NS_P" 2>/dev/null || true
  rm -rf "/etc/netns/$NS_C"
  ((status == 0)) || { echo "--- tool logs"; tail -n 30 "$WORK"/*.log 2>/dev/null || true; }
  rm -rf "$WORK"
  exit $status
}
trap cleanup EXIT INT TERM

in_c() { ip netns exec "$NS_C" "$@"; }
in_p() { ip netns exec "$NS_P" "$@"; }
fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "--- $*"; }

mkdir -p "/etc/netns/$NS_C"
printf '%s' "$ORIGINAL" >"/etc/netns/$NS_C/resolv.conf"
ip netns add "$NS_C"
ip netns add "$NS_P"
ip link add "$VETH_C" netns "$NS_C" type veth peer name "$VETH_P" netns "$NS_P"
in_c ip addr add 10.231.0.1/24 dev "$VETH_C"
in_c ip -6 addr add fd31::1/64 dev "$VETH_C" nodad
in_p ip addr add 10.231.0.2/24 dev "$VETH_P"
in_p ip -6 addr add fd31::2/64 dev "$VETH_P" nodad
for ns in "$NS_C" "$NS_P"; do ip netns exec "$ns" ip link set lo up; done
in_c ip link set "$VETH_C" up
in_p ip link set "$VETH_P" up
in_c ip route add default via 10.231.0.2
# The tunnel device: a veth whose other end has no address in the peer, so what is routed into it goes nowhere.
ip link add "$DEV" netns "$NS_C" type veth peer name "vtnnt$TAG" netns "$NS_P"
in_c ip link set "$DEV" up
in_p ip link set "vtnnt$TAG" up
# A veth drops what it is given until the kernel has seen its carrier, a step deferred by up to a
# second; the probes below time themselves, so they start once both ends say so (read under the
# lock that step holds).
link_up() { ip netns exec "$1" ip -o link show dev "$2" | grep -q ' state UP '; }
for _ in $(seq 50); do link_up "$NS_C" "$VETH_C" && link_up "$NS_P" "$VETH_P" && break; sleep 0.1; done
link_up "$NS_C" "$VETH_C" && link_up "$NS_P" "$VETH_P" || fail "the veth pair did not come up"

cat >"$WORK/peer.py" <<'PY'
import socket, threading
def tcp(family, addr):
    s = socket.socket(family, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(addr); s.listen(16)
    while True:
        c, _ = s.accept(); c.close()
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
u.bind(("10.231.0.2", 53))
for family, addr in ((socket.AF_INET, ("10.231.0.2", 8080)), (socket.AF_INET6, ("fd31::2", 8080))):
    threading.Thread(target=tcp, args=(family, addr), daemon=True).start()
print("listening", flush=True)
while True:
    data, src = u.recvfrom(2048); u.sendto(data, src)
PY
# probe.py tcp|udp ADDRESS PORT: "connected"/"answered", "refused", "rejected" or "timeout", and whether it took
# under a second.
cat >"$WORK/probe.py" <<'PY'
import socket, sys, time
kind, addr, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
family = socket.AF_INET6 if ":" in addr else socket.AF_INET
s = socket.socket(family, socket.SOCK_STREAM if kind == "tcp" else socket.SOCK_DGRAM)
s.settimeout(2)
start = time.monotonic()
try:
    s.connect((addr, port))
    if kind == "udp":
        s.send(b"\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x04test\x00\x00\x01\x00\x01")
        s.recv(2048)
    result = "connected" if kind == "tcp" else "answered"
except ConnectionRefusedError:
    result = "refused"
except PermissionError:  # a local packet rejected in the output hook fails its send at once
    result = "rejected"
except (socket.timeout, TimeoutError):
    result = "timeout"
print(result, "fast" if time.monotonic() - start < 1 else "slow")
PY

wait_line() {
  for _ in $(seq 100); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  fail "$1: no \"$2\""
}
expect_probe() {  # expect_probe WANT KIND ADDRESS PORT
  local got
  got=$(in_c python3 "$WORK/probe.py" "$2" "$3" "$4")
  [[ $got == "$1"* ]] || fail "$2 $3 port $4: got \"$got\", want \"$1\""
  echo "$2 $3 port $4: $got"
}
resolver() { in_c cat /etc/resolv.conf; }
ours_present() {
  in_c nft list table inet veltrano_guard >/dev/null 2>&1 || fail "guard table missing"
  in_c nft list table inet veltrano_tunnel >/dev/null 2>&1 || fail "tuning table missing"
  [[ -n $(in_c ip -4 route show table 30324 proto 86) && -n $(in_c ip -6 route show table 30324 proto 86) ]] ||
    fail "routes of the tunnel's table missing"
  [[ $(in_c ip -4 rule show | grep -cE '^3032[23]:') == 2 && $(in_c ip -6 rule show | grep -cE '^3032[23]:') == 2 ]] ||
    fail "routing rules missing: $(in_c ip rule show; in_c ip -6 rule show)"
  resolver | grep -qx 'nameserver 10.64.0.1' || fail "resolver file not ours: $(resolver)"
}
ours_gone() {
  ! in_c nft list table inet veltrano_guard >/dev/null 2>&1 || fail "guard table left"
  ! in_c nft list table inet veltrano_tunnel >/dev/null 2>&1 || fail "tuning table left"
  [[ -z $(in_c ip -4 route show table all proto 86) && -z $(in_c ip -6 route show table all proto 86) ]] || fail "marked routes left"
  [[ -z $(in_c ip -4 rule show | grep -E '^3032[23]:'; in_c ip -6 rule show | grep -E '^3032[23]:') ]] || fail "routing rules left"
  [[ "$(resolver)"$'\n' == "$ORIGINAL" ]] || fail "resolver file not restored: $(resolver)"
}

# Background children are started by `ip netns exec` itself, not through a function, so that $! is
# the child's own pid (ip netns exec replaces itself with the program).
ip netns exec "$NS_P" python3 "$WORK/peer.py" >"$WORK/peer.log" 2>&1 &
PIDS+=($!)
wait_line "$WORK/peer.log" listening

step "before: the peer answers over IPv6 TCP and DNS, nothing of ours is there"
expect_probe "connected fast" tcp fd31::2 8080
expect_probe "answered fast" udp 10.231.0.2 53
ours_gone

step "up: IPv6 and DNS beside the tunnel fail at once; IPv4 and DNS into the tunnel are not rejected"
ip netns exec "$NS_C" "$TOOL" up "$DEV" 10.231.0.9 10.64.0.1 >"$WORK/up.log" 2>&1 &
UP=$!
PIDS+=($UP)
wait_line "$WORK/up.log" '^up$'
ours_present
expect_probe "refused fast" tcp fd31::2 8080
expect_probe "rejected fast" udp 10.231.0.2 53
expect_probe "connected fast" tcp 10.231.0.2 8080
expect_probe "timeout" udp 10.64.0.1 53

step "a second client's start leaves the live client's changes alone"
in_c "$TOOL" clean >"$WORK/clean-live.log" 2>&1
grep -q "Another running Veltrano client" "$WORK/clean-live.log" || fail "no word of the live client"
ours_present

step "down: everything is as before"
kill -TERM "$UP"
wait "$UP"
grep -qx down "$WORK/up.log" || fail "the tool did not undo"
ours_gone
expect_probe "connected fast" tcp fd31::2 8080
expect_probe "answered fast" udp 10.231.0.2 53

step "killed: the next start removes what it left"
ip netns exec "$NS_C" "$TOOL" up "$DEV" 10.231.0.9 10.64.0.1 >"$WORK/crash.log" 2>&1 &
CRASH=$!
PIDS+=($CRASH)
wait_line "$WORK/crash.log" '^up$'
kill -9 "$CRASH"
wait "$CRASH" 2>/dev/null || true
ours_present
in_c "$TOOL" clean >"$WORK/clean-dead.log" 2>&1
ours_gone
expect_probe "connected fast" tcp fd31::2 8080
echo "PASS"
