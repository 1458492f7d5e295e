# Shared set-up of the tun2socks namespace tests: a client namespace that runs tun2socks and a
# server namespace with ss-server, a web server, a DNS resolver and an echo server on an address
# that the client reaches only through the tunnel. Everything started is ended, and both
# namespaces are deleted, also on failure (tests/netns/common.sh). Source it; call netns_setup first.
source "$(dirname "${BASH_SOURCE[0]}")/../../../tests/netns/common.sh"

TAG=$$
NS_C=vts-$TAG-c
NS_S=vts-$TAG-s
VETH_C=vtsc$TAG
VETH_S=vtss$TAG
TUN=vtst$TAG
OUTER_C=10.231.0.1
OUTER_S=10.231.0.2
TARGET=10.232.0.1       # web, DNS and echo: behind the proxy
TUN_ADDRESS=192.168.123.1
netns_test vts
PASSWORD=$(head -c 12 /dev/urandom | base64)
PEERS="$(dirname "$0")/peers.py"

in_c() { ip netns exec "$NS_C" "$@"; }
in_s() { ip netns exec "$NS_S" "$@"; }

netns_setup() {
  netns_veth_pair "$NS_C" "$VETH_C" "$OUTER_C/24" "$NS_S" "$VETH_S" "$OUTER_S/24"
  in_s ip addr add "$TARGET/32" dev lo
  in_s ip route add "$TUN_ADDRESS/32" via "$OUTER_C"
  mkdir -p "$WORK/www"
  head -c 20000000 /dev/urandom >"$WORK/www/blob"
  BLOB_SHA=$(sha256sum <"$WORK/www/blob" | cut -d' ' -f1)
  start_in "$NS_S" http python3 -m http.server --bind "$TARGET" --directory "$WORK/www" 8080
  start_in "$NS_S" dns python3 "$PEERS" dns "$TARGET" 53 10.232.0.99
  start_in "$NS_S" echo bash -c "ulimit -n 8192 && exec python3 $PEERS echo $TARGET 7000"
  wait_until in_s bash -c "exec 3<>/dev/tcp/$TARGET/8080"
  wait_until in_s bash -c "exec 3<>/dev/tcp/$TARGET/7000"
}

# start_ss_server METHOD [PORT]: Debian's ss-server with TCP and UDP relay.
start_ss_server() {
  local port=${2:-8388}
  start_in "$NS_S" "ss-server-$1" bash -c "ulimit -n 8192 && exec ss-server -s $OUTER_S -p $port -k '$PASSWORD' -m $1 -u"
  SS_PID=$LAST_PID
  wait_until in_s bash -c "exec 3<>/dev/tcp/$OUTER_S/$port"
}

# start_tun2socks METHOD [PORT]: tun2socks with the client's argument list (password in the
# environment); the device gets the client's address and carries all traffic, the proxy's own
# address included, so only the binding to the outer interface keeps the proxy traffic out.
# T2S_NOFILE, when set, is its descriptor limit (soft and hard); T2S_LOGLEVEL its -loglevel.
start_tun2socks() {
  local port=${2:-8388}
  start_in "$NS_C" "tun2socks-$1" env TUN2SOCKS_PASSWORD="$PASSWORD" bash -c "ulimit -n ${T2S_NOFILE:-8192} && exec $TUN2SOCKS \
    -device $TUN -proxy ss://$1@$OUTER_S:$port -interface $VETH_C -mtu 1500 -tcp-sndbuf 524288 \
    -tcp-rcvbuf 524288 -tcp-auto-tuning -udp-timeout 60s -loglevel ${T2S_LOGLEVEL:-error}"
  T2S_PID=$LAST_PID
  wait_until in_c ip link show "$TUN"
  in_c ip addr replace "$TUN_ADDRESS/24" dev "$TUN"
  in_c ip route replace 0.0.0.0/1 dev "$TUN"
  in_c ip route replace 128.0.0.0/1 dev "$TUN"
  in_c ip route replace "$OUTER_S/32" dev "$TUN"
}

stop_pid() {  # stop_pid PID: SIGTERM and wait; the exit status in STOP_STATUS
  kill -TERM "$1"
  STOP_STATUS=0
  wait "$1" || STOP_STATUS=$?
}

# beside_tun2socks PROGRAM: copies PROGRAM and $TUN2SOCKS into one directory, where a root run of
# the client finds tun2socks, and prints the copy's path.
beside_tun2socks() {
  mkdir -p "$WORK/bin"
  cp "$1" "$TUN2SOCKS" "$WORK/bin/"
  echo "$WORK/bin/$(basename "$1")"
}
