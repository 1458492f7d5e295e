#!/usr/bin/env bash
# VPNService against a beacon with a server key that is not the beacon's: no handshake can complete,
# so the connect fails with "no handshake with the server" within the start limit and leaves no
# device, route or address behind.
# Usage: wrong_server_key.sh VELTRANO_WGD SERVICE_CLIENT
WGD=$1
CLIENT=$2
source "$(dirname "$0")/lib.sh"

namespaces
beacon wgd
write_params ""
wrong_key=$(wg genkey | wg pubkey)
sed -i "s|\"serverPublicKey\": \"[^\"]*\"|\"serverPublicKey\": \"$wrong_key\"|" "$WORK/params.json"
grep -q "$wrong_key" "$WORK/params.json" || fail "the wrong key is not in the parameters"

step "VPNService with a wrong server key"
in_c "$CLIENT" no-handshake "$WORK/params.json" "$TUNNEL_C" || fail "no-handshake scenario"
echo "PASS"
