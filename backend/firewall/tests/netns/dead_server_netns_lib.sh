# The part the dead-server namespace tests of both protocols share: the client (a connection service
# with the kill switch wanted, dead_server_netns_client) driven through a coprocess, the kill of the
# server, the checks around the kill switch, and the times measured. Source it after the world's own
# library, which provides NS_C, WORK, PIDS, in_c, fail and step; set DEAD_CLIENT to the client.

DEAD_TIMES=()

# dead_client_start PROTOCOL PARAMS_JSON VPN_INTERFACE: starts the client and waits until it is connected.
dead_client_start() {
  coproc DEAD { exec ip netns exec "$NS_C" "$DEAD_CLIENT" "$1" "$2" "$3" 2>>"$WORK/client.log"; }
  DEAD_CHILD=$DEAD_PID
  PIDS+=("$DEAD_CHILD")
  # Bash closes a coprocess's descriptors and unsets DEAD and DEAD_PID once it has reaped the
  # process, which can happen before its last line was read: the test keeps copies of its own.
  exec {DEAD_OUT}<&"${DEAD[0]}" {DEAD_IN}>&"${DEAD[1]}"
  dead_client_expect connected 30
}

# dead_client_expect PREFIX SECONDS: reads the client's lines until one starts with PREFIX (kept in DEAD_LINE).
dead_client_expect() {
  local line deadline=$((SECONDS + $2))
  while ((SECONDS < deadline)); do
    read -r -t $((deadline - SECONDS + 1)) line <&"$DEAD_OUT" || break
    echo "$line" >>"$WORK/client.out"
    if [[ $line == "$1"* ]]; then
      DEAD_LINE=$line
      return 0
    fi
  done
  cat "$WORK/client.out" "$WORK/client.log" >&2
  fail "the client said no \"$1\" within $2 s"
}

# dead_server_kill PID NEIGHBOUR: dead_server_silence by SIGKILLing the server process PID.
dead_server_kill() {
  local pid=$1
  dead_server_silence "$2" kill_and_reap "$pid"
}
kill_and_reap() {
  kill -KILL "$1"
  wait "$1" 2>/dev/null || true
}

# dead_server_silence NEIGHBOUR COMMAND...: the server goes silent by COMMAND, and the test checks
# what follows: the kill switch comes on and blocks NEIGHBOUR (a host on the client's own network);
# Disconnect lifts it and leaves no table. The time from the silence to the kill switch is added to
# DEAD_TIMES.
dead_server_silence() {
  local neighbour=$1
  shift
  in_c ping -c 1 -W 2 "$neighbour" >/dev/null || fail "the neighbour is unreachable before the silence"
  local silenced
  silenced=$(date +%s.%N)
  "$@"
  dead_client_expect "kill switch" 90
  [[ $DEAD_LINE == "kill switch active "* ]] || fail "$DEAD_LINE"
  DEAD_TIMES+=("$(awk -v a="${DEAD_LINE#kill switch active }" -v b="$silenced" 'BEGIN { printf "%.1f", a - b }')")
  echo "silence to kill switch: ${DEAD_TIMES[-1]} s"
  ! in_c ping -c 1 -W 2 "$neighbour" >/dev/null || fail "the neighbour is reachable with the kill switch active"
  echo disconnect >&"$DEAD_IN"
  dead_client_expect disconnected 30
  wait "$DEAD_CHILD" || fail "client exit status"
  exec {DEAD_OUT}<&- {DEAD_IN}>&-
  in_c ping -c 1 -W 2 "$neighbour" >/dev/null || fail "the neighbour is unreachable after Disconnect"
  ! in_c nft list table inet veltrano_killswitch >/dev/null 2>&1 || fail "kill switch table left after Disconnect"
}

# dead_server_report LIMIT: prints the times and their median; fails when the median is above LIMIT seconds.
dead_server_report() {
  local median
  median=$(printf '%s\n' "${DEAD_TIMES[@]}" | sort -n | awk '{ t[NR] = $1 } END { print t[int((NR + 1) / 2)] }')
  echo "silence to kill switch: ${DEAD_TIMES[*]} s; median of ${#DEAD_TIMES[@]}: $median s"
  awk -v m="$median" -v l="$1" 'BEGIN { exit !(m <= l) }' || fail "median $median s above $1 s"
}
