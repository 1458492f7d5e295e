# Driving a client of the world (tests/world/world.sh) as its page does: the bridge of its browser
# shell, and the service's sign-in and grants from the client namespace. Source it after world.sh;
# set PAGE_PORT and CLIENT_URL (the page's address with its token) before calling the bridge.

bridge() {  # METHOD [ARGS-JSON]: the whole answer
  local token=${CLIENT_URL#*#token=}
  in_client curl -sf -m 150 -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
    --data "{\"method\":\"$1\",\"args\":${2:-[]}}" "http://127.0.0.1:$PAGE_PORT/bridge/call"
}
bridge_result() { bridge "$@" | jq -c .result; }

api() {  # METHOD PATH [BODY]
  in_client curl -sf -m 10 -X "$1" -H 'Content-Type: application/json' ${TOKEN:+-H "Authorization: Bearer $TOKEN"} \
    --data "${3:-}" "http://$SERVICE_ADDRESS:$SERVICE_PORT$2"
}

sign_in() {  # EMAIL: sets TOKEN and USER_GUID
  api POST /PublicArea/Auth/Otp/Generate "{\"Identifier\":\"$1\"}" >/dev/null
  TOKEN=$(api POST /PublicArea/Auth/Otp/Login "{\"Identifier\":\"$1\",\"Otp\":\"$SIGN_IN_CODE\"}" | jq -r .Data.AccessToken)
  USER_GUID=$(cut -d. -f2 <<<"$TOKEN" | tr '_-' '/+' | base64 -d 2>/dev/null | jq -r .Guid || true)
  [[ -n $USER_GUID && $USER_GUID != null ]] || world_fail "no user in the access token"
}

grant() {  # BEACON PROTOCOL: the grant's data
  api POST "/TenantArea/Beacons/$1/$2/Connect" \
    "{\"UserGuid\":\"$USER_GUID\",\"DeviceFingerprint\":\"world-test\",\"DeviceInfo\":\"linux,linux,12\",\"BeaconCode\":\"$1\",\"VpnProtocolType\":{\"Code\":\"$2\"},\"IncludeIpv6\":true,\"SourceIp\":\"0.0.0.0\"}" |
    jq -c .Data
}

# The parameter map the page builds from a grant (frontend/src/lib/connectionParams.ts), with
# the kill switch on.
params_for() {  # PROTOCOL GRANT
  if [[ $1 == shadowsocks ]]; then
    jq -c '.Conf | fromjson | {protocol: "shadowsocks", tunnelIdentifier: "veltrano-ss", serverAddress: .server,
      serverPort: (.server_port | tostring), password, method, killSwitch: true, disconnectOnSleep: false}' <<<"$2"
    return
  fi
  jq -c --arg protocol "$1" '{title: "VeltranoVPN", tunnelIdentifier: "tunnel", appGroup: "group.com.veltrano.vpn",
      clientPrivateKey: .ClientKeys.PrivateKey, clientAddress: .Cidr, serverPublicKey: .ServerPublicKey,
      serverAddress: .VpnEndpoint.Host, serverPort: (.VpnEndpoint.Port | tostring), dnsServers: .Dns,
      preSharedKey: .ClientKeys.PresharedKey, allowedIps: .PeerAllowedIps, mtu: .Mtu,
      disconnectOnSleep: false, killSwitch: true}
    + (if $protocol == "amnezia" then {Jc, Jmin, Jmax, S1, S2, H1, H2, H3, H4} else {} end)
    | with_entries(select(.value != null))' <<<"$2"
}

declare -A BRIDGE_BEACON=([wireguard]=fra [amnezia]=ams [shadowsocks]=fra)
declare -A BRIDGE_INITIALIZE=([wireguard]=InitializeWireGuard [amnezia]=InitializeWireGuard [shadowsocks]=InitializeShadowsocks)
declare -A BRIDGE_CONNECT=([wireguard]=ConnectVPN [amnezia]=ConnectVPN [shadowsocks]=ConnectShadowsocks)
declare -A BRIDGE_DISCONNECT=([wireguard]=DisconnectVPN [amnezia]=DisconnectVPN [shadowsocks]=DisconnectShadowsocks)

# Grant, parameter map, initialize and connect, as the page does; the connect's whole answer.
bridge_connect() {  # PROTOCOL
  local data answer
  data=$(grant "${BRIDGE_BEACON[$1]}" "$1")
  [[ $data != null && -n $data ]] || world_fail "$1: no grant" || return 1
  answer=$(bridge "${BRIDGE_INITIALIZE[$1]}" "[$(params_for "$1" "$data")]")
  [[ $(jq -r .result <<<"$answer") == initialized ]] || world_fail "$1: initialize answered $answer" || return 1
  bridge "${BRIDGE_CONNECT[$1]}"
}
