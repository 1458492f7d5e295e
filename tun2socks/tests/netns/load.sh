#!/usr/bin/env bash
# tun2socks under a desktop's load at the default limit of 1024 descriptors (soft and hard, so
# raising the soft limit gains nothing): 2,000 DNS queries from distinct source ports, a hundred
# in flight at a time as a stub resolver keeps them, are all answered and a TCP download works
# after them.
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

kill -0 "$T2S_PID" || fail "tun2socks died"
echo "PASS"
