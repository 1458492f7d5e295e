#!/usr/bin/env bash
# tun2socks under a desktop's load at the default limit of 1024 descriptors (soft and hard, so
# raising the soft limit gains nothing): 2,000 DNS queries from distinct source ports, a hundred
# in flight at a time as a stub resolver keeps them, are all answered and a TCP download works
# after them; then a thousand connections that each echo 20 KB and close leave tun2socks' resident
# memory within 10 MB of what it was before them.
# Usage: load.sh TUN2SOCKS
TUN2SOCKS=$1
source "$(dirname "$0")/lib.sh"
T2S_NOFILE=1024
METHOD=chacha20-ietf-poly1305

netns_setup
start_ss_server "$METHOD"
start_tun2socks "$METHOD"
[[ $(cat "/proc/$T2S_PID/comm") == tun2socks ]] || fail "the started pid is not tun2socks"
[[ $(awk '/^Max open files/ { print $4 }' "/proc/$T2S_PID/limits") == 1024 ]] || fail "tun2socks' limit is not 1024"

step "2000 DNS queries from distinct ports, 100 in flight"
in_c python3 "$PEERS" queries "$TARGET" 53 beacon.test 2000 100 || fail "DNS queries went unanswered"

step "a TCP download after the queries"
got=$(in_c curl -sS --max-time 30 "http://$TARGET:8080/blob" | sha256sum | cut -d' ' -f1)
[[ $got == "$BLOB_SHA" ]] || fail "the download after the queries arrived damaged or not at all"

rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$T2S_PID/status"; }
descriptors() { ls "/proc/$T2S_PID/fd" | wc -l; }
# Waits up to 30 s for tun2socks to hold no more descriptors than it did idle: every relay gone.
wait_relays_closed() {
  for _ in $(seq 300); do
    (($(descriptors) <= $1)) && return 0
    sleep 0.1
  done
  fail "tun2socks still holds $(descriptors) descriptors, $1 when idle"
}

step "memory: 1000 connections echo 20 KB each, then close"
idle_fds=$(descriptors)
idle=$(rss_kb)
in_c bash -c "ulimit -n 8192 && exec python3 $PEERS many $TARGET 7000 1000 20000" || fail "the connections did not all echo"
peak=$(awk '/^VmHWM:/ { print $2 }' "/proc/$T2S_PID/status")
wait_relays_closed "$idle_fds"
# Freed memory goes back to the system at tun2socks' next sweep, once a second: up to 10 s for it.
for _ in $(seq 100); do
  after=$(rss_kb)
  ((after - idle <= 10 * 1024)) && break
  sleep 0.1
done
echo "resident: $((idle / 1024)) MB idle, $((peak / 1024)) MB at the peak, $((after / 1024)) MB after the connections closed"
((after - idle <= 10 * 1024)) || fail "resident memory grew by $(((after - idle) / 1024)) MB and stayed"
kill -0 "$T2S_PID" || fail "tun2socks died"
echo "PASS"
