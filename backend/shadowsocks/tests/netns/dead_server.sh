#!/usr/bin/env bash
# A Shadowsocks server that stops answering, through ShadowsocksService with the kill switch
# wanted: ss-server is killed (SIGKILL) under a running download that keeps retrying; tun2socks
# reports the server as unanswering, the unexpected-disconnect callback switches the kill switch on,
# which blocks a neighbour on the client's own network, and Disconnect lifts it. Prints the time
# from the kill to the kill switch of each round and the median.
# Usage: dead_server.sh DEAD_SERVER_CLIENT TUN2SOCKS_DIR [ROUNDS]
TUN2SOCKS=$2/tun2socks
ROUNDS=${3:-1}
source "$(dirname "$0")/../../../../tun2socks/tests/netns/lib.sh"
DEAD_CLIENT=$(beside_tun2socks "$1")  # a root run finds tun2socks only beside the executable
source "$(dirname "$0")/../../../firewall/dead_server_netns_lib.sh"
PEERS="$(dirname "$0")/../../../../tun2socks/tests/netns/peers.py"

export XDG_DATA_HOME=$WORK/xdg  # the unified log of the client
NEIGHBOUR=10.231.0.3
METHOD=chacha20-ietf-poly1305
netns_setup
in_s ip addr add "$NEIGHBOUR/24" dev "$VETH_S"
printf '{"tunnelIdentifier":"veltrano-ss","protocol":"shadowsocks","serverAddress":"%s","serverPort":8388,"password":"%s","method":"%s","tunName":"%s","tunIP":"%s","primaryInterface":"%s","dnsServers":["%s"],"killSwitch":true}' \
  "$OUTER_S" "$PASSWORD" "$METHOD" "$TUN" "$TUN_ADDRESS" "$VETH_C" "$TARGET" >"$WORK/params.json"
for round in $(seq "$ROUNDS"); do
  step "round $round"
  start_ss_server "$METHOD"
  dead_client_start shadowsocks "$WORK/params.json" "$TUN"
  : >"$WORK/http.log"
  # A download at 2 MB/s (the blob takes 10 s), started again whenever it ends or fails.
  start_in "$NS_C" download bash -c "while :; do curl -sS --max-time 5 --limit-rate 2M -o /dev/null http://$TARGET:8080/blob; sleep 0.2; done"
  download=$LAST_PID
  wait_until grep -q 'GET /blob' "$WORK/http.log"
  dead_server_kill "$SS_PID" "$NEIGHBOUR"
  kill "$download"
  wait "$download" 2>/dev/null || true
  ! in_c ip link show "$TUN" >/dev/null 2>&1 || fail "the device outlived Disconnect"
done
dead_server_report 60
echo "PASS"
