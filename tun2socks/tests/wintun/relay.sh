#!/usr/bin/env bash
# Starts Debian's ss-server and UDP and TCP echo peers on loopback, then relay_test.exe under the emulator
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

# UDP and TCP echo peers on ports of the system's choosing, written to a file once bound.
python3 -u - "$WORK/echo-ports" <<'PY' &
import os, socket, sys, threading
udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
udp.bind(("127.0.0.1", 0))
tcp = socket.socket()
tcp.bind(("127.0.0.1", 0))
tcp.listen(8)
with open(sys.argv[1] + ".tmp", "w") as f:
    f.write(f"{udp.getsockname()[1]} {tcp.getsockname()[1]}\n")
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
def serve_udp():
    while True:
        data, peer = udp.recvfrom(65535)
        udp.sendto(data, peer)
def serve_tcp(connection):
    with connection:
        while data := connection.recv(65536):
            connection.sendall(data)
threading.Thread(target=serve_udp, daemon=True).start()
while True:
    threading.Thread(target=serve_tcp, args=(tcp.accept()[0],), daemon=True).start()
PY
PIDS+=($!)

# A free port for the server: bound by the system, released, then taken by ss-server.
SERVER_PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
PASSWORD=relay-test-password
ss-server -s 127.0.0.1 -p "$SERVER_PORT" -k "$PASSWORD" -m aes-256-gcm -u >"$WORK/ss-server.log" 2>&1 &
PIDS+=($!)

for _ in $(seq 100); do
  [[ -s $WORK/echo-ports ]] && (exec 3<>"/dev/tcp/127.0.0.1/$SERVER_PORT") 2>/dev/null && break
  sleep 0.1
done
[[ -s $WORK/echo-ports ]] || { echo "the echo peer did not start"; exit 1; }
(exec 3<>"/dev/tcp/127.0.0.1/$SERVER_PORT") 2>/dev/null || { echo "ss-server did not start"; cat "$WORK/ss-server.log"; exit 1; }

read -r UDP_ECHO TCP_ECHO <"$WORK/echo-ports"
RELAY_SERVER_PORT=$SERVER_PORT RELAY_UDP_ECHO_PORT=$UDP_ECHO RELAY_TCP_ECHO_PORT=$TCP_ECHO RELAY_PASSWORD=$PASSWORD \
  "$@" "$PROGRAM" || { echo "--- ss-server"; cat "$WORK/ss-server.log"; exit 1; }
