#!/usr/bin/env bash
# Starts Debian's ss-server and a UDP echo peer on loopback, then relay_test.exe under the emulator
# with their ports; both are ended by their pids, also on failure.
# Usage: relay.sh PROGRAM EMULATOR...
set -euo pipefail
PROGRAM=$1
shift
WORK=$(mktemp -d /tmp/tun2socks-wintun-relay.XXXXXX)
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

# A UDP echo on a port of the system's choosing, written to a file once bound.
python3 -u - "$WORK/echo-port" <<'PY' &
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
with open(sys.argv[1] + ".tmp", "w") as f:
    f.write(str(s.getsockname()[1]))
import os
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
while True:
    data, peer = s.recvfrom(65535)
    s.sendto(data, peer)
PY
PIDS+=($!)

# A free port for the server: bound by the system, released, then taken by ss-server.
SERVER_PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
PASSWORD=relay-test-password
ss-server -s 127.0.0.1 -p "$SERVER_PORT" -k "$PASSWORD" -m aes-256-gcm -u >"$WORK/ss-server.log" 2>&1 &
PIDS+=($!)

for _ in $(seq 100); do
  [[ -s $WORK/echo-port ]] && (exec 3<>"/dev/tcp/127.0.0.1/$SERVER_PORT") 2>/dev/null && break
  sleep 0.1
done
[[ -s $WORK/echo-port ]] || { echo "the echo peer did not start"; exit 1; }
(exec 3<>"/dev/tcp/127.0.0.1/$SERVER_PORT") 2>/dev/null || { echo "ss-server did not start"; cat "$WORK/ss-server.log"; exit 1; }

RELAY_SERVER_PORT=$SERVER_PORT RELAY_ECHO_PORT=$(cat "$WORK/echo-port") RELAY_PASSWORD=$PASSWORD \
  "$@" "$PROGRAM" || { echo "--- ss-server"; cat "$WORK/ss-server.log"; exit 1; }
