# A small world on one machine, in two network namespaces joined by a veth pair:
#   world  - the local service (veltrano-devservice) and its page on 172.30.0.1:8787, and three
#            beacons on 192.168.77.1: WireGuard (veltrano-wgd, UDP 51820, clients 10.8.0.0/24),
#            AmneziaWG (veltrano-wgd, UDP 51821, clients 10.9.0.0/24) and Shadowsocks (ss-server,
#            TCP/UDP 8388, chacha20-ietf-poly1305), with TCP 443 answering the client's latency probe.
#   client - 192.168.77.2, default route through the world; where the client runs.
# Source it, set WORLD_BIN (the directory of veltrano-wgd and veltrano-devservice), call world_up;
# world_down removes everything it made and ends everything it started. Nothing outside the two
# namespaces is changed. Namespaces, children and waiting as every namespace test has them:
# tests/netns/common.sh.
source "$(dirname "${BASH_SOURCE[0]}")/../netns/common.sh"

WORLD_TAG=${WORLD_TAG:-$$}
WORLD_NS=vtw-world-$WORLD_TAG
CLIENT_NS=vtw-client-$WORLD_TAG
WORLD_VETH=vtwv$WORLD_TAG
CLIENT_VETH=vtcv$WORLD_TAG
WORLD_WG=vtwg$WORLD_TAG
WORLD_AWG=vtawg$WORLD_TAG
WORLD_ADDRESS=192.168.77.1
CLIENT_ADDRESS=192.168.77.2
SERVICE_ADDRESS=172.30.0.1
SERVICE_PORT=8787
SIGN_IN_CODE=${SIGN_IN_CODE:-000000}
WORLD_DIR=$(mktemp -d /tmp/vtw-XXXXXX)
WORLD_PIDS=()

in_world() { ip netns exec "$WORLD_NS" "$@"; }
in_client() { ip netns exec "$CLIENT_NS" "$@"; }

world_fail() {
  echo "world: $*" >&2
  return 1
}

# Waits up to 10 s for a command to succeed.
world_wait() {
  netns_wait "$@" || world_fail "timed out waiting for: $*"
}

world_start() {  # LOGNAME COMMAND...: a long-running child in the world namespace
  local log=$WORLD_DIR/$1.log
  shift
  ip netns exec "$WORLD_NS" "$@" >"$log" 2>&1 &
  WORLD_PIDS+=($!)
}

world_beacon() {  # IFNAME PORT TUNNEL_ADDRESS [UAPI LINES]: a veltrano-wgd beacon
  local ifname=$1 port=$2 address=$3 extra=${4:-}
  world_start "$ifname" "$WORLD_BIN/veltrano-wgd" -f "$ifname"
  world_wait test -S "/var/run/wireguard/$ifname.sock"
  in_world wg genkey >"$WORLD_DIR/$ifname.key"
  in_world wg set "$ifname" private-key "$WORLD_DIR/$ifname.key" listen-port "$port"
  if [[ -n $extra ]]; then
    local answer
    answer=$(printf 'set=1\n%s\n\n' "$extra" | in_world socat - "UNIX-CONNECT:/var/run/wireguard/$ifname.sock")
    [[ $answer == errno=0* ]] || world_fail "beacon $ifname refused its settings: $answer"
  fi
  in_world ip addr add "$address/24" dev "$ifname"
  in_world ip link set "$ifname" mtu 1420 up
}

world_up() {
  umask 077
  netns_veth_pair "$WORLD_NS" "$WORLD_VETH" "$WORLD_ADDRESS/24" "$CLIENT_NS" "$CLIENT_VETH" "$CLIENT_ADDRESS/24"
  in_world ip addr add "$SERVICE_ADDRESS/32" dev lo
  in_client ip route add default via "$WORLD_ADDRESS"

  world_beacon "$WORLD_WG" 51820 10.8.0.1
  world_beacon "$WORLD_AWG" 51821 10.9.0.1 \
    "$(printf 'jc=4\njmin=40\njmax=70\ns1=15\ns2=25\nh1=1234567\nh2=2345678\nh3=3456789\nh4=4567890\n')"

  # The beacons' web front on TCP 443, where the client's latency probe connects.
  world_start probe socat -u "TCP-LISTEN:443,bind=$WORLD_ADDRESS,reuseaddr,fork" OPEN:/dev/null

  SS_PASSWORD=$(head -c 18 /dev/urandom | base64)
  jq -n --arg password "$SS_PASSWORD" --arg address "$WORLD_ADDRESS" \
    '{server: $address, server_port: 8388, password: $password, method: "chacha20-ietf-poly1305", timeout: 60, mode: "tcp_and_udp"}' \
    >"$WORLD_DIR/ss.json"
  world_start ss-server ss-server -c "$WORLD_DIR/ss.json"

  # Flags as the service sends them: base64 PNG, three stripes each.
  local germany=iVBORw0KGgoAAAANSUhEUgAAABgAAAASCAIAAADOjonJAAAAH0lEQVR42mNgGAVDENylEho1iJ4G/T9HHTRqEB0NAgAPZH+wpAxuHgAAAABJRU5ErkJggg==
  local netherlands=iVBORw0KGgoAAAANSUhEUgAAABgAAAASCAIAAADOjonJAAAAJklEQVR42mNYJ6NBFcQwahAdDfpPJTBqED0NUnTrpgoaNYiOBgEAjhe+r9IPkvEAAAAASUVORK5CYII=
  jq -n --arg germany "$germany" --arg netherlands "$netherlands" --arg wg "/var/run/wireguard/$WORLD_WG.sock" --arg awg "/var/run/wireguard/$WORLD_AWG.sock" \
    --arg host "$WORLD_ADDRESS" --arg password "$SS_PASSWORD" --arg service "$SERVICE_ADDRESS" '{beacons: [
      {Code: "fra", City: "Frankfurt", Description: "Germany", Flag: $germany, IsFreemium: true, Protocols: [
        {Code: "wireguard", Host: $host, Port: 51820, Uapi: $wg, ClientPool: "10.8.0.0/24", Dns: [$service], Mtu: 1420},
        {Code: "shadowsocks", Host: $host, Port: 8388, Method: "chacha20-ietf-poly1305", Password: $password, Egress: $service}]},
      {Code: "ams", City: "Amsterdam", Description: "Netherlands", Flag: $netherlands, Protocols: [
        {Code: "amnezia", Host: $host, Port: 51821, Uapi: $awg, ClientPool: "10.9.0.0/24", Dns: [$service], Mtu: 1420,
         Obfuscation: {Jc: 4, Jmin: 40, Jmax: 70, S1: 15, S2: 25, H1: 1234567, H2: 2345678, H3: 3456789, H4: 4567890}}]}]}' \
    >"$WORLD_DIR/beacons.json"
  world_start devservice "$WORLD_BIN/veltrano-devservice" --listen "$SERVICE_ADDRESS:$SERVICE_PORT" \
    --fixed-code "$SIGN_IN_CODE" --beacons "$WORLD_DIR/beacons.json"
  world_wait in_client curl -sf "http://$SERVICE_ADDRESS:$SERVICE_PORT/health/liveness"
  world_wait in_world ss -ltn "sport = :8388"
}

# Forwards TCP from 127.0.0.1:HOST_PORT on this machine to ADDRESS:PORT as seen from the client
# namespace: the connections leave from the client, so they take its routes (and its tunnel).
world_forward() {  # HOST_PORT ADDRESS PORT
  socat "TCP-LISTEN:$1,bind=127.0.0.1,reuseaddr,fork" \
    "EXEC:ip netns exec $CLIENT_NS socat STDIO TCP\:$2\:$3" >"$WORLD_DIR/forward-$1.log" 2>&1 &
  WORLD_PIDS+=($!)
  world_wait curl -s -o /dev/null "http://127.0.0.1:$1/"
}

# Starts veltrano with the browser shell on PAGE_PORT in the client namespace, its own files (store,
# key, logs) inside the world's directory rather than in anyone's home, and waits for its page.
# Sets CLIENT_PID and CLIENT_URL (the address to open, with the bridge token).
world_client_start() {  # PAGE_PORT
  mkdir -p "$WORLD_DIR/home"
  ip netns exec "$CLIENT_NS" env HOME="$WORLD_DIR/home" XDG_DATA_HOME="$WORLD_DIR/home/.local/share" \
    VELTRANO_SHELL=browser VELTRANO_BROWSER_PORT="$1" "$WORLD_BIN/veltrano" \
    >"$WORLD_DIR/veltrano.out" 2>>"$WORLD_DIR/veltrano.log" &
  CLIENT_PID=$!
  WORLD_PIDS+=("$CLIENT_PID")
  world_wait grep -q '^Open http://127.0.0.1:' "$WORLD_DIR/veltrano.out"
  CLIENT_URL=$(grep -m1 '^Open ' "$WORLD_DIR/veltrano.out" | cut -d' ' -f2)
}

# Ends the client as the desktop ends it (a termination signal) and waits until it is gone.
world_client_stop() {
  local pid kept=()
  kill -TERM "$CLIENT_PID"
  wait "$CLIENT_PID" 2>/dev/null || true
  for pid in "${WORLD_PIDS[@]}"; do [[ $pid == "$CLIENT_PID" ]] || kept+=("$pid"); done
  WORLD_PIDS=("${kept[@]}")
}

# The client on PAGE_PORT, and the service on the client namespace's own loopback at the port the
# page calls it on: a browser opened in the client namespace finds both where the page looks for
# them, and the service's requests leave from the client (through its tunnel when it is up).
world_client() {  # PAGE_PORT
  world_client_start "$1"
  ip netns exec "$CLIENT_NS" socat "TCP-LISTEN:$SERVICE_PORT,bind=127.0.0.1,reuseaddr,fork" \
    "TCP:$SERVICE_ADDRESS:$SERVICE_PORT" >"$WORLD_DIR/service-forward.log" 2>&1 &
  WORLD_PIDS+=($!)
  world_wait in_client curl -sf "http://127.0.0.1:$SERVICE_PORT/health/liveness"
}

world_down() {
  local status=$? pid
  set +e
  # A forward's children (socat's per-connection processes) first: they hold its connections.
  for pid in "${WORLD_PIDS[@]}"; do pkill -TERM -P "$pid" 2>/dev/null; done
  netns_end "${WORLD_PIDS[@]}"
  WORLD_PIDS=()
  netns_delete "$CLIENT_NS" "$WORLD_NS"
  rm -f "/var/run/wireguard/$WORLD_WG.sock" "/var/run/wireguard/$WORLD_AWG.sock"
  [[ -n ${KEEP_WORLD_DIR:-} ]] || rm -rf "$WORLD_DIR"
  return $status
}
