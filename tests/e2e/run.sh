#!/usr/bin/env bash
# End-to-end in Chromium against the real client, service and beacons (root): brings up the world
# (tests/world/world.sh), starts veltrano with its browser shell in the client namespace, and drives
# Chromium, also in the client namespace, through sign-in, the server list, each protocol
# connected and disconnected, and the kill switch after a beacon goes silent; then restarts veltrano
# while connected and checks what the page shows and that the stored tunnel comes back. Everything
# it starts ends with it.
#
#   run.sh BIN_DIR [--screenshots DIR]   the test (part of make test)
#   run.sh BIN_DIR --measure [ROUNDS]    connect-to-"Connected" times per protocol (median)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
WORLD_BIN=$(cd "$1" && pwd)
shift
mode=test
rounds=3
screenshots=
while (($#)); do
  case $1 in
    --screenshots) screenshots=$(mkdir -p "$2" && cd "$2" && pwd); shift 2 ;;
    --measure) mode=measure; [[ ${2:-} =~ ^[0-9]+$ ]] && { rounds=$2; shift; }; shift ;;
    *) echo "usage: run.sh BIN_DIR [--screenshots DIR | --measure [ROUNDS]]" >&2; exit 2 ;;
  esac
done
[[ $(id -u) -eq 0 ]] || { echo "the end-to-end test needs root (network namespaces, TUN devices)" >&2; exit 1; }

WORLD_TAG=e$$
source "$top/tests/world/world.sh"
trap world_down EXIT INT TERM
PAGE_PORT=8790

world_up
world_client "$PAGE_PORT"

# Chromium runs in the client namespace: its loopback holds the page and the service's forward.
cat >"$WORLD_DIR/chromium" <<SCRIPT
#!/bin/sh
exec ip netns exec $CLIENT_NS ${CHROMIUM_PATH:-/usr/bin/chromium} "\$@"
SCRIPT
chmod 700 "$WORLD_DIR/chromium"

export VELTRANO_E2E_CHROMIUM=$WORLD_DIR/chromium VELTRANO_E2E_PROFILE=$WORLD_DIR/profile \
  VELTRANO_E2E_CLIENT_NS=$CLIENT_NS VELTRANO_E2E_WORLD_NS=$WORLD_NS \
  VELTRANO_E2E_SERVICE=$SERVICE_ADDRESS:$SERVICE_PORT VELTRANO_E2E_BEACON_HOST=$WORLD_ADDRESS \
  VELTRANO_E2E_CLIENT_ADDRESS=$CLIENT_ADDRESS VELTRANO_E2E_WG_IF=$WORLD_WG VELTRANO_E2E_CODE=$SIGN_IN_CODE
driver() { VELTRANO_E2E_URL=$CLIENT_URL node "$top/frontend/e2e/world.mjs" "$@"; }

show_logs() {
  echo "--- veltrano log (last 60 lines)" >&2
  tail -60 "$WORLD_DIR/veltrano.log" >&2
}

if [[ $mode == measure ]]; then
  driver measure "$rounds" || { show_logs; exit 1; }
  exit 0
fi

driver connect ${screenshots:+--screenshots "$screenshots"} || { show_logs; exit 1; }
world_client_stop
world_client_start "$PAGE_PORT"
driver restarted || { show_logs; exit 1; }
echo "e2e: all passed"
