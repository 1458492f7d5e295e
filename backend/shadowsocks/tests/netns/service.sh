#!/usr/bin/env bash
# ShadowsocksService end to end in network namespaces: for every method ss-server offers, Connect starts tun2socks
# against Debian's ss-server and sets up the device; a download (checked by digest) and a DNS
# query pass through it; IPv6 is held back in the device; Disconnect leaves no device and no route
# behind. A device of the tunnel's name that exists already, and a server that refuses
# connections, fail the connect and leave nothing of it behind. Then a tun2socks killed from
# outside is reported as an unexpected disconnect.
# Usage: service.sh SERVICE_PROBE TUN2SOCKS_DIR
TUN2SOCKS=$2/tun2socks
source "$(dirname "$0")/../../../../tun2socks/tests/netns/lib.sh"
PROBE=$(beside_tun2socks "$1")  # a root run finds tun2socks only beside the executable
PEERS="$(dirname "$0")/../../../../tun2socks/tests/netns/peers.py"

export XDG_DATA_HOME=$WORK/xdg  # the unified log of the probe
netns_setup
params() {  # params METHOD
  printf '{"tunnelIdentifier":"veltrano-ss","protocol":"shadowsocks","serverAddress":"%s","serverPort":8388,"password":"%s","method":"%s","tunName":"%s","tunIP":"%s","primaryInterface":"%s","dnsServers":["%s"],"killSwitch":true}' \
    "$OUTER_S" "$PASSWORD" "$1" "$TUN" "$TUN_ADDRESS" "$VETH_C" "$TARGET"
}
routes_before=$(in_c ip route show; in_c ip -6 route show)
check="ip -6 route get 2001:db8::1 | grep -q 'dev $TUN ' && curl -sS --max-time 30 http://$TARGET:8080/blob | sha256sum | grep -q $BLOB_SHA && python3 $PEERS query $TARGET 53 beacon.test | grep -qx 10.232.0.99"

# Debian's ss-server has no xchacha20 ("invalid cipher name"); that method is covered by the unit tests.
for method in aes-128-gcm aes-256-gcm chacha20-ietf-poly1305 aes-128-cfb aes-192-cfb aes-256-cfb \
              aes-128-ctr aes-192-ctr aes-256-ctr chacha20-ietf; do
  step "$method"
  start_ss_server "$method"
  in_c "$PROBE" "$(params "$method")" check bash -c "$check" >"$WORK/probe.log" 2>"$WORK/probe-stderr.log" ||
    fail "$method: $(cat "$WORK/probe.log")"
  grep -q '^event VPNStatusDidChange \["connected"\]' "$WORK/probe.log" || fail "$method: never connected"
  grep -q '^status disconnected' "$WORK/probe.log" || fail "$method: no disconnect"
  ! in_c ip link show "$TUN" >/dev/null 2>&1 || fail "$method: the device outlived Disconnect"
  [[ $(in_c ip route show; in_c ip -6 route show) == "$routes_before" ]] ||
    fail "$method: routes left behind: $(in_c ip route show; in_c ip -6 route show)"
  stop_pid "$SS_PID"
done

step "a device of the tunnel's name exists already"
start_ss_server aes-256-gcm
in_c ip tuntap add dev "$TUN" mode tun
! in_c "$PROBE" "$(params aes-256-gcm)" check true >"$WORK/exists.log" 2>&1 || fail "connected over a device it did not make"
grep -q "^connect failed: .*device $TUN already exists" "$WORK/exists.log" || fail "not refused: $(cat "$WORK/exists.log")"
in_c ip link show "$TUN" >/dev/null || fail "the device that was there was removed"
[[ -z $(in_c ip -o addr show dev "$TUN") ]] || fail "the device that was there was configured"
[[ $(in_c ip route show; in_c ip -6 route show) == "$routes_before" ]] || fail "routes left behind after the refusal"
in_c ip link del "$TUN"
stop_pid "$SS_PID"

step "a server that refuses connections"
! in_c "$PROBE" "$(params aes-256-gcm)" check true >"$WORK/refused.log" 2>&1 || fail "connected without a server"
grep -q "^connect failed: .*Shadowsocks server not reachable: connect: connection refused" "$WORK/refused.log" ||
  fail "no clear failure: $(cat "$WORK/refused.log")"
! in_c ip link show "$TUN" >/dev/null 2>&1 || fail "the device outlived the failed start"
[[ $(in_c ip route show; in_c ip -6 route show) == "$routes_before" ]] || fail "routes left behind after the failed start"

step "tun2socks killed from outside"
start_ss_server aes-256-gcm
ip netns exec "$NS_C" "$PROBE" "$(params aes-256-gcm)" drop >"$WORK/drop.log" 2>&1 &
probe=$!
PIDS+=($probe)
wait_until grep -q '^status connected' "$WORK/drop.log"
# A drop counts as unexpected only once the polling task has seen the connection up and stable
# (3 s at a 2 s period): give it that long before the kill.
sleep 6
child=$(pgrep -P "$probe" -x tun2socks) || fail "no tun2socks child"
kill -KILL "$child"
wait "$probe" || fail "the drop was not reported: $(cat "$WORK/drop.log")"
grep -q '^unexpected disconnect' "$WORK/drop.log" || fail "no unexpected disconnect"
grep -q '^event VPNStatusDidChange \["error"\]' "$WORK/drop.log" || fail "status did not become error"
[[ $(in_c ip route show; in_c ip -6 route show) == "$routes_before" ]] || fail "routes left behind after the drop"
echo "PASS"
