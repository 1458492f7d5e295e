#!/usr/bin/env bash
# AmneziaWG between two veltrano-wgd: with the same jc/jmin/jmax/s1/s2/h1-h4 they connect and the
# capture shows junk datagrams, padded handshakes and the custom message types instead of the
# standard ones; with different h1 they do not connect.
# Usage: amnezia.sh VELTRANO_WGD NETNS_HELPER
WGD=$1
HELPER=$2
source "$(dirname "$0")/lib.sh"

JC=4 JMIN=40 JMAX=70 S1=15 S2=18 H1=1234567 H2=2345678 H3=3456789 H4=4567890
IF_A=vtnaa$TAG
IF_B=vtnab$TAG
netns_pair
start_daemon "$NS_A" "$IF_A" "$WGD"
start_daemon "$NS_B" "$IF_B" "$WGD"
tunnel_address "$NS_A" "$IF_A" 10.242.0.1 fd10:242::1
tunnel_address "$NS_B" "$IF_B" 10.242.0.2 fd10:242::2

obfuscate() {  # obfuscate IFNAME H1
  local answer
  answer=$(printf 'set=1\njc=%s\njmin=%s\njmax=%s\ns1=%s\ns2=%s\nh1=%s\nh2=%s\nh3=%s\nh4=%s\n\n' \
    "$JC" "$JMIN" "$JMAX" "$S1" "$S2" "$2" "$H2" "$H3" "$H4" | "$HELPER" uapi "/var/run/wireguard/$1.sock")
  [[ $answer == "errno=0" ]] || fail "setting the obfuscation on $1 answered $answer"
}

interface_keys
obfuscate "$IF_A" "$H1"
obfuscate "$IF_B" "$H1"

add_peers() {
  in_a wg set "$IF_A" peer "$PUB_B" remove
  in_b wg set "$IF_B" peer "$PUB_A" remove
  in_a wg set "$IF_A" peer "$PUB_B" allowed-ips 10.242.0.2/32,fd10:242::2/128 endpoint "$OUTER_B:51821"
  in_b wg set "$IF_B" peer "$PUB_A" allowed-ips 10.242.0.1/32,fd10:242::1/128
}

step "settings that make two message kinds alike are refused"
answer=$(printf 'set=1\nh3=%s\n\n' "$H4" | "$HELPER" uapi "/var/run/wireguard/$IF_A.sock")
[[ $answer == "errno=-22" ]] || fail "h3 = h4 answered $answer"
in_a wg showconf "$IF_A" >/dev/null || fail "wg showconf after a refused setting"

step "same settings connect, streams arrive intact, and the wire shows the obfuscation"
add_peers
start_capture "$NS_A" "$VETH_A" "$WORK/wire.pcap"
in_a ping -c 3 -i 0.2 -W 3 10.242.0.2 >/dev/null || fail "ping through the obfuscated tunnel"
in_a ping -6 -c 2 -i 0.2 -W 3 fd10:242::2 >/dev/null || fail "IPv6 ping through the obfuscated tunnel"
stop_capture
transfer_check "$NS_A" "$NS_B" 10.242.0.2 50000000
transfer_check "$NS_B" "$NS_A" fd10:242::1 50000000
"$HELPER" wire "$WORK/wire.pcap" 51820 "$S1" "$S2" >"$WORK/wire.txt"
# Columns: direction, length, other port, u32 at 0, u32 at s1, u32 at s2.
awk -v jc="$JC" -v jmin="$JMIN" -v jmax="$JMAX" -v s1="$S1" -v s2="$S2" \
    -v h1="$H1" -v h2="$H2" -v h4="$H4" '
  $1 == "out" && $2 == s1 + 148 && $5 == h1 {
    initiations++
    if (junk_run < jc) { print "initiation preceded by " junk_run " junk datagrams"; bad = 1 }
  }
  { junk_run = ($1 == "out" && $2 >= jmin && $2 <= jmax) ? junk_run + 1 : 0 }
  $1 == "in" && $2 == s2 + 92 && $6 == h2 { responses++ }
  $4 == h4 && $2 >= 32 { transport++ }
  ($2 == 148 && $4 == 1) || ($2 == 92 && $4 == 2) || ($2 == 64 && $4 == 3) || $4 == 4 { plain++ }
  END {
    printf "initiations %d, responses %d, transport %d, plain %d\n", initiations, responses, transport, plain
    exit (bad || initiations < 1 || responses < 1 || transport < 6 || plain > 0)
  }' "$WORK/wire.txt" || fail "the capture does not show the obfuscation"

step "different h1 does not connect"
obfuscate "$IF_B" $((H1 + 1))
add_peers
in_a ping -c 2 -i 0.5 -W 2 10.242.0.2 >/dev/null && fail "mismatched settings connected"
[[ $(in_a wg show "$IF_A" latest-handshakes | awk '{print $2}') == 0 ]] || fail "a handshake was recorded"
step "SIGTERM stops veltrano-wgd cleanly and removes its socket and interface"
kill -TERM "${PIDS[1]}"
wait "${PIDS[1]}" || fail "veltrano-wgd exited with an error after SIGTERM"
[[ ! -e /var/run/wireguard/$IF_B.sock ]] || fail "the socket is still there"
in_b ip link show "$IF_B" >/dev/null 2>&1 && fail "the interface is still there"
echo "amnezia: all checks passed"
