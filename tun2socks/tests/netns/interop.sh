#!/usr/bin/env bash
# tun2socks against Debian's ss-server, for every method it offers: an HTTP download checked by digest and
# a DNS query through the tunnel, a clean stop on SIGTERM that removes the device; then a thousand
# concurrent TCP connections, IPv6 refused at once (a TCP connect and a ping), and bad input that
# must be refused without a crash.
# Usage: interop.sh TUN2SOCKS
TUN2SOCKS=$1
source "$(dirname "$0")/lib.sh"

netns_setup

# Debian's ss-server has no xchacha20 ("invalid cipher name"); that method is covered by the unit tests.
for method in aes-128-gcm aes-256-gcm chacha20-ietf-poly1305 aes-128-cfb aes-192-cfb aes-256-cfb \
              aes-128-ctr aes-192-ctr aes-256-ctr chacha20-ietf; do
  step "$method"
  start_ss_server "$method"
  start_tun2socks "$method"
  got=$(in_c curl -sS --max-time 30 "http://$TARGET:8080/blob" | sha256sum | cut -d' ' -f1)
  [[ $got == "$BLOB_SHA" ]] || fail "$method: the download arrived damaged or not at all"
  answer=$(in_c python3 "$PEERS" query "$TARGET" 53 beacon.test) || fail "$method: no DNS answer"
  [[ $answer == 10.232.0.99 ]] || fail "$method: DNS answer $answer"
  if [[ $method == chacha20-ietf-poly1305 ]]; then
    step "$method: 1000 concurrent connections"
    in_c bash -c "ulimit -n 8192 && exec python3 $PEERS many $TARGET 7000 1000 20000" || fail "concurrent connections"
    step "$method: IPv6 is refused at once"
    in_c ip -6 addr add fd00:77::2/64 dev "$TUN" nodad
    in_c ip -6 route replace ::/1 dev "$TUN"
    in_c ip -6 route replace 8000::/1 dev "$TUN"
    in_c python3 - <<'PY' || fail "an IPv6 connect through the device was not refused at once"
import socket, sys, time
start = time.monotonic()
try:
    socket.create_connection(("fd00:78::1", 80), timeout=5).close()
    sys.exit("connected")
except ConnectionRefusedError:
    took = time.monotonic() - start
    print(f"refused after {took:.3f} s")
    sys.exit(0 if took < 1 else 1)
PY
    out=$(in_c ping -6 -c 1 -W 2 fd00:78::1 2>&1) && fail "an IPv6 ping got an echo reply"
    grep -qi 'administratively prohibited' <<<"$out" || fail "no ICMPv6 answer to a ping: $out"
  fi
  stop_pid "$T2S_PID"
  [[ $STOP_STATUS == 0 ]] || fail "$method: tun2socks exited with $STOP_STATUS on SIGTERM"
  ! in_c ip link show "$TUN" >/dev/null 2>&1 || fail "$method: the device outlived tun2socks"
  stop_pid "$SS_PID"
done

step "a server that answers with garbage"
start_in "$NS_S" garbage python3 "$PEERS" garbage "$OUTER_S" 8390
wait_until in_s bash -c "exec 3<>/dev/tcp/$OUTER_S/8390"
start_tun2socks aes-256-gcm 8390
if in_c curl -sS --max-time 10 "http://$TARGET:8080/blob" -o /dev/null 2>/dev/null; then
  fail "a download through a garbage server succeeded"
fi
kill -0 "$T2S_PID" || fail "tun2socks died on garbage from the server"
grep -q "invalid stream" "$WORK/tun2socks-aes-256-gcm.log" || fail "no clear error for the garbage"
stop_pid "$T2S_PID"
[[ $STOP_STATUS == 0 ]] || fail "tun2socks exited with $STOP_STATUS after garbage"

step "bad command lines"
for proxy in "ss://rc4-md5@$OUTER_S:1" "ss://aes-128-gcm@$OUTER_S" "http://$OUTER_S:1"; do
  status=0
  in_c env TUN2SOCKS_PASSWORD=x "$TUN2SOCKS" -device "$TUN" -proxy "$proxy" 2>"$WORK/bad.log" || status=$?
  [[ $status == 2 ]] || fail "$proxy: exit status $status"
  grep -q '^tun2socks error: -proxy: ' "$WORK/bad.log" || fail "$proxy: no clear error"
done
echo "PASS"
