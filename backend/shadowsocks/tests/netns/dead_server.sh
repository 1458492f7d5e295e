#!/usr/bin/env bash
# A Shadowsocks server that stops answering, through ShadowsocksService with the kill switch
# wanted, under a running download that keeps retrying: ss-server is killed (SIGKILL), or its
# traffic with the client is black-holed (dropped both ways in the server's namespace, its host
# still up). tun2socks reports the server as unanswering, the unexpected-disconnect callback
# switches the kill switch on, which blocks a neighbour on the client's own network, and Disconnect
# lifts it. Prints the time from the silence to the kill switch of each round and the median of
# each cause, which must be 15 s at most.
# Usage: dead_server.sh DEAD_SERVER_CLIENT TUN2SOCKS_DIR [ROUNDS]
TUN2SOCKS=$2/tun2socks
ROUNDS=${3:-3}
source "$(dirname "$0")/../../../../tun2socks/tests/netns/lib.sh"
DEAD_CLIENT=$(beside_tun2socks "$1")  # a root run finds tun2socks only beside the executable
source "$(dirname "$0")/../../../firewall/tests/netns/dead_server_netns_lib.sh"
PEERS="$(dirname "$0")/../../../../tun2socks/tests/netns/peers.py"

export XDG_DATA_HOME=$WORK/xdg  # the unified log of the client
NEIGHBOUR=10.231.0.3
METHOD=chacha20-ietf-poly1305
LIMIT=15

# Only the client's traffic with the server is dropped: the neighbour, on the same link, stays
# reachable until the kill switch blocks it.
blackhole() {
  in_s nft add table inet vts_drop
  in_s nft add chain inet vts_drop input '{ type filter hook input priority -10; policy accept; }'
  in_s nft add chain inet vts_drop output '{ type filter hook output priority -10; policy accept; }'
  in_s nft add rule inet vts_drop input ip saddr "$OUTER_C" ip daddr "$OUTER_S" drop
  in_s nft add rule inet vts_drop output ip saddr "$OUTER_S" ip daddr "$OUTER_C" drop
}

netns_setup
in_s ip addr add "$NEIGHBOUR/24" dev "$VETH_S"
printf '{"tunnelIdentifier":"veltrano-ss","protocol":"shadowsocks","serverAddress":"%s","serverPort":8388,"password":"%s","method":"%s","tunName":"%s","tunIP":"%s","primaryInterface":"%s","dnsServers":["%s"],"killSwitch":true}' \
  "$OUTER_S" "$PASSWORD" "$METHOD" "$TUN" "$TUN_ADDRESS" "$VETH_C" "$TARGET" >"$WORK/params.json"
start_ss_server "$METHOD"
for cause in kill blackhole; do
  DEAD_TIMES=()
  for round in $(seq "$ROUNDS"); do
    step "$cause, round $round"
    dead_client_start shadowsocks "$WORK/params.json" "$TUN"
    : >"$WORK/http.log"
    # A download at 2 MB/s (the blob takes 10 s), started again whenever it ends or fails.
    start_in "$NS_C" download bash -c "while :; do curl -sS --max-time 5 --limit-rate 2M -o /dev/null http://$TARGET:8080/blob; sleep 0.2; done"
    download=$LAST_PID
    wait_until grep -q 'GET /blob' "$WORK/http.log"
    sleep 1  # the download is under way
    if [[ $cause == kill ]]; then
      dead_server_kill "$SS_PID" "$NEIGHBOUR"
      start_ss_server "$METHOD"
    else
      dead_server_silence "$NEIGHBOUR" blackhole
      in_s nft delete table inet vts_drop
    fi
    kill "$download"
    wait "$download" 2>/dev/null || true
    ! in_c ip link show "$TUN" >/dev/null 2>&1 || fail "the device outlived Disconnect"
  done
  echo "$cause:"
  dead_server_report "$LIMIT"
done
echo "PASS"
