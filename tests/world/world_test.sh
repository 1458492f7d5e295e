#!/usr/bin/env bash
# The local service with its real beacons, as a client meets them without the client: sign in with
# the e-mail code, take a grant per protocol, bring the tunnel up by hand from the client
# namespace, see the service's page and public-IP answer change to the beacon, end the grant and
# see the beacon drop the peer.
# Usage: world_test.sh BIN_DIR
set -euo pipefail
WORLD_BIN=$1
source "$(dirname "$0")/world.sh"
trap world_down EXIT INT TERM

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
step() { echo "--- $*"; }
api() {  # METHOD PATH [BODY]: the service's answer, from the client namespace
  in_client curl -sf -X "$1" -H 'Content-Type: application/json' ${TOKEN:+-H "Authorization: Bearer $TOKEN"} \
    --data "${3:-}" "http://$SERVICE_ADDRESS:$SERVICE_PORT$2"
}

world_up

step "sign in with the e-mail code"
api POST /PublicArea/Auth/Otp/Generate '{"Identifier":"demo@veltrano.test"}' >/dev/null
TOKEN=$(api POST /PublicArea/Auth/Otp/Login "{\"Identifier\":\"demo@veltrano.test\",\"Otp\":\"$SIGN_IN_CODE\"}" |
  jq -r .Data.AccessToken)
USER_GUID=$(cut -d. -f2 <<<"$TOKEN" | tr '_-' '/+' | base64 -d 2>/dev/null | jq -r .Guid || true)
[[ -n $USER_GUID && $USER_GUID != null ]] || fail "no user in the access token"
beacons=$(api POST /TenantArea/Beacons/Search '{"PageIndex":1,"PageSize":1000}' | jq -c '[.Data.Data[].Code]')
[[ $beacons == '["fra","ams"]' ]] || fail "beacons $beacons"
[[ $(api GET /ip) == "$CLIENT_ADDRESS" ]] || fail "public address before any tunnel: $(api GET /ip)"

grant() {  # BEACON PROTOCOL
  api POST "/TenantArea/Beacons/$1/$2/Connect" \
    "{\"UserGuid\":\"$USER_GUID\",\"DeviceFingerprint\":\"world-test\",\"DeviceInfo\":\"linux,linux,12\",\"BeaconCode\":\"$1\",\"VpnProtocolType\":{\"Code\":\"$2\"},\"IncludeIpv6\":true,\"SourceIp\":\"0.0.0.0\"}"
}

# through_tunnel BEACON PROTOCOL IFNAME BEACON_IF [UAPI LINES]
through_tunnel() {
  local beacon=$1 protocol=$2 ifname=$3 beacon_if=$4 extra=${5:-}
  step "$protocol grant on $beacon"
  local data
  data=$(grant "$beacon" "$protocol" | jq -c .Data)
  [[ $data != null ]] || fail "no grant"
  in_world wg show "$beacon_if" peers | grep -q . || fail "the beacon has no peer after the grant"
  ip netns exec "$CLIENT_NS" "$WORLD_BIN/veltrano-wgd" -f "$ifname" >"$WORLD_DIR/client-$ifname.log" 2>&1 &
  WORLD_PIDS+=($!)
  world_wait test -S "/var/run/wireguard/$ifname.sock"
  jq -r .ClientKeys.PrivateKey <<<"$data" >"$WORLD_DIR/client.key"
  jq -r .ClientKeys.PresharedKey <<<"$data" >"$WORLD_DIR/client.psk"
  in_client wg set "$ifname" private-key "$WORLD_DIR/client.key" peer "$(jq -r .ServerPublicKey <<<"$data")" \
    preshared-key "$WORLD_DIR/client.psk" endpoint "$(jq -r '.VpnEndpoint.Host + ":" + (.VpnEndpoint.Port|tostring)' <<<"$data")" \
    allowed-ips 0.0.0.0/0
  if [[ -n $extra ]]; then
    printf 'set=1\n%s\n\n' "$extra" | in_client socat - "UNIX-CONNECT:/var/run/wireguard/$ifname.sock" | grep -q errno=0 ||
      fail "client obfuscation refused"
  fi
  local address
  address=$(jq -r .Cidr <<<"$data")
  in_client ip addr add "$address" dev "$ifname"
  in_client ip link set "$ifname" mtu 1420 up
  in_client ip route add "$SERVICE_ADDRESS/32" dev "$ifname"
  world_wait in_client curl -sf -m 2 "http://$SERVICE_ADDRESS:$SERVICE_PORT/health/liveness"
  [[ $(api GET /ip) == "${address%/*}" ]] || fail "public address through the tunnel: $(api GET /ip)"
  api GET / | grep -q "through the .* beacon ($protocol)" || fail "the page did not see the beacon: $(api GET /)"

  step "$protocol disconnect event"
  in_client ip route del "$SERVICE_ADDRESS/32" dev "$ifname"
  api POST "/TenantArea/Beacons/Disconnect/$(jq -r .Guid <<<"$data")" '{"DisconnectReason":null}' |
    jq -e '.ErrorMessages == []' >/dev/null || fail "disconnect event refused"
  [[ -z $(in_world wg show "$beacon_if" peers) ]] || fail "the beacon kept the peer"
  in_client ip link del "$ifname"
}

through_tunnel fra wireguard "vtcwg$WORLD_TAG" "$WORLD_WG"
through_tunnel ams amnezia "vtcawg$WORLD_TAG" "$WORLD_AWG" \
  "$(printf 'jc=4\njmin=40\njmax=70\ns1=15\ns2=25\nh1=1234567\nh2=2345678\nh3=3456789\nh4=4567890\n')"

step "shadowsocks grant through ss-local"
conf=$(grant fra shadowsocks | jq -r .Data.Conf)
jq --arg local 127.0.0.1 '. + {local_address: $local, local_port: 1080}' <<<"$conf" >"$WORLD_DIR/ss-local.json"
ip netns exec "$CLIENT_NS" ss-local -c "$WORLD_DIR/ss-local.json" >"$WORLD_DIR/ss-local.log" 2>&1 &
WORLD_PIDS+=($!)
world_wait in_client ss -ltn "sport = :1080"
via_socks=$(in_client curl -sf --socks5 127.0.0.1:1080 "http://$SERVICE_ADDRESS:$SERVICE_PORT/ip")
[[ $via_socks == "$SERVICE_ADDRESS" ]] || fail "public address through Shadowsocks: $via_socks"
in_client curl -sf --socks5 127.0.0.1:1080 "http://$SERVICE_ADDRESS:$SERVICE_PORT/" | grep -q "beacon (shadowsocks)" ||
  fail "the page did not see the Shadowsocks beacon"

step "forwarded from this machine's loopback, the requests leave from the client"
port=$((20000 + WORLD_TAG % 20000))
world_forward "$port" "$SERVICE_ADDRESS" "$SERVICE_PORT"
[[ $(curl -sf "http://127.0.0.1:$port/ip") == "$CLIENT_ADDRESS" ]] || fail "forwarded request did not leave from the client"
echo "world: all passed"
