# What every namespace test needs, sourced by each concern's tests/netns/lib.sh and by
# tests/world/world.sh: namespaces joined by a veth pair, children started in a namespace, waiting
# for a condition, and ending all of it. Sourcing it only defines functions.
#
# A test script of its own calls netns_test, which sets the shell's options and removes at exit
# (also on failure or interruption) what these hold:
#   WORK        the scratch directory (kept when KEEP_WORK is set); logs go to WORK/NAME.log
#   PIDS        children, each ended by its process id: add every long-running child
#   NAMESPACES  the test's namespaces, deleted (netns_veth_pair adds the ones it makes)
#   EXIT_FILES  files removed (sockets of daemons)

# netns_test PREFIX: strict mode, a private umask, the scratch directory /tmp/PREFIX-XXXXXX and
# the clean-up above.
netns_test() {
  set -euo pipefail
  umask 077
  WORK=$(mktemp -d "/tmp/$1-XXXXXX")
  PIDS=()
  NAMESPACES=()
  EXIT_FILES=()
  trap netns_cleanup EXIT INT TERM
}

netns_cleanup() {
  local status=$?
  netns_end "${PIDS[@]}"
  netns_delete "${NAMESPACES[@]}"
  rm -f "${EXIT_FILES[@]}"
  [[ -n ${KEEP_WORK:-} ]] || rm -rf "$WORK"
  exit $status
}

fail() {
  echo "FAIL: $*" >&2
  local log
  if [[ -n ${WORK:-} ]]; then
    for log in "$WORK"/*.log; do [[ -s $log ]] && { echo "== $log"; tail -20 "$log"; }; done >&2
  fi
  exit 1
}

step() { echo "--- $*"; }

# Waits up to 10 s for COMMAND to succeed; fails the test when it never does.
wait_until() {
  netns_wait "$@" || fail "timed out waiting for: $*"
}

# start_in NS NAME COMMAND...: COMMAND in the background in namespace NS, output to WORK/NAME.log;
# its pid (the command's own: ip netns exec replaces itself) in LAST_PID and PIDS.
start_in() {
  local ns=$1 name=$2
  shift 2
  ip netns exec "$ns" "$@" >"$WORK/$name.log" 2>&1 &
  LAST_PID=$!
  PIDS+=($LAST_PID)
}

# Waits up to 10 s for COMMAND to succeed; false when it never did.
netns_wait() {
  for _ in $(seq 100); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}

# netns_end PID...: asks each to end, then waits for each.
netns_end() {
  local pid
  for pid; do kill "$pid" 2>/dev/null || true; done
  for pid; do wait "$pid" 2>/dev/null || true; done
}

# netns_delete NS...: deletes the namespaces that exist.
netns_delete() {
  local ns
  for ns; do ip netns del "$ns" 2>/dev/null || true; done
}

# netns_veth_pair NS_A IF_A ADDRESS_A NS_B IF_B ADDRESS_B: two new namespaces joined by a veth
# pair, each end with its address (ADDRESS/PREFIX); the loopbacks and the pair up. Both join
# NAMESPACES before they are made, so a set-up that fails half way is still removed.
netns_veth_pair() {
  NAMESPACES+=("$1" "$4")
  ip netns add "$1"
  ip netns add "$4"
  ip link add "$2" netns "$1" type veth peer name "$5" netns "$4"
  ip -n "$1" addr add "$3" dev "$2"
  ip -n "$4" addr add "$6" dev "$5"
  local ns
  for ns in "$1" "$4"; do ip -n "$ns" link set lo up; done
  ip -n "$1" link set "$2" up
  ip -n "$4" link set "$5" up
}
