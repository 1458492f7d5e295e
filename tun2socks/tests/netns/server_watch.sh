#!/usr/bin/env bash
# How fast tun2socks tells a dead server, and that it never calls a healthy one dead. Under a
# download that is started again whenever it ends or fails, the server is killed or its traffic
# black-holed (dropped both ways in the server's namespace); the time to the "server unresponsive"
# line is measured, three rounds each, and the line "server answering" must follow once the
# server is back. Before that, an application dials destinations that refuse for a minute through
# a healthy server: the server becomes suspect (tun2socks probes it) but is never reported.
# Usage: server_watch.sh TUN2SOCKS
TUN2SOCKS=$1
source "$(dirname "$0")/lib.sh"
T2S_LOGLEVEL=info  # the probes show in the log
METHOD=chacha20-ietf-poly1305
ROUNDS=3

netns_setup
start_ss_server "$METHOD"
start_tun2socks "$METHOD"
LOG=$WORK/tun2socks-$METHOD.log

count() { grep -c "^$1\$" "$LOG" || true; }
# wait_line LINE N SECONDS: waits until LINE stands N times in the log.
wait_line() {
  local deadline=$((SECONDS + $3))
  while ((SECONDS < deadline)); do
    (($(count "$1") >= $2)) && return 0
    sleep 0.05
  done
  fail "no \"$1\" (number $2) within $3 s"
}

step "a healthy server, an application dialing destinations that refuse for a minute"
in_c python3 "$PEERS" refused "$TARGET" 20000 20 60
grep -q "the server is suspect; probing it" "$LOG" || fail "the closes before any reply never made the server suspect"
(($(count "server unresponsive") == 0)) || fail "a healthy server was reported unresponsive"

start_in "$NS_C" download bash -c "while :; do curl -sS --max-time 5 --limit-rate 2M -o /dev/null http://$TARGET:8080/blob; sleep 0.2; done"
DOWNLOAD=$LAST_PID
blackhole() {
  in_s nft add table inet vts_drop
  in_s nft add chain inet vts_drop input '{ type filter hook input priority -10; policy accept; }'
  in_s nft add chain inet vts_drop output '{ type filter hook output priority -10; policy accept; }'
  in_s nft add rule inet vts_drop input ip saddr "$OUTER_C" drop
  in_s nft add rule inet vts_drop output ip daddr "$OUTER_C" drop
}
unblackhole() { in_s nft delete table inet vts_drop; }
kill_server() {
  kill -KILL "$SS_PID"
  wait "$SS_PID" 2>/dev/null || true
}
revive_server() { start_ss_server "$METHOD"; }

reports=0
for cause in kill blackhole; do
  times=()
  for round in $(seq "$ROUNDS"); do
    step "$cause, round $round"
    wait_until grep -q 'GET /blob' "$WORK/http.log"
    sleep 1  # the download is under way
    start=$(date +%s.%N)
    [[ $cause == kill ]] && kill_server || blackhole
    reports=$((reports + 1))
    wait_line "server unresponsive" "$reports" 60
    times+=("$(awk -v a="$(date +%s.%N)" -v b="$start" 'BEGIN { printf "%.1f", a - b }')")
    echo "$cause to \"server unresponsive\": ${times[-1]} s"
    [[ $cause == kill ]] && revive_server || unblackhole
    wait_line "server answering" "$reports" 30
    : >"$WORK/http.log"
  done
  median=$(printf '%s\n' "${times[@]}" | sort -n | awk '{ t[NR] = $1 } END { print t[int((NR + 1) / 2)] }')
  echo "$cause: ${times[*]} s; median $median s"
  # A killed server refuses at once: 8 s after the download's first failed retry. A black-holed
  # one stalls the download: suspect 3 s after its last byte, unresponsive 8 s later.
  limit=$([[ $cause == kill ]] && echo 14 || echo 15)
  awk -v m="$median" -v l="$limit" 'BEGIN { exit !(m <= l) }' || fail "$cause: median $median s above $limit s"
done
kill "$DOWNLOAD"
kill -0 "$T2S_PID" || fail "tun2socks died"
echo "PASS"
