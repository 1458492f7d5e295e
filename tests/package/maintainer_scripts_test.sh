#!/usr/bin/env bash
# The package's maintainer scripts, run as dpkg would run them, without systemd as PID 1: each in a
# network namespace of its own (the block and routes it lifts are that namespace's) and a mount
# namespace where /var/lib and /var/log are empty; the programs that would change the system's
# users and units are stand-ins that note their calls.
#
# Usage: maintainer_scripts_test.sh
set -euo pipefail
[[ $(id -u) -eq 0 ]] || { echo "the maintainer scripts test needs root (network namespaces)" >&2; exit 1; }
scripts=$(cd "$(dirname "$0")/../../packaging/debian" && pwd)
NS=vp-pkg-$$
work=$(mktemp -d /tmp/vp-scripts-XXXXXX)
cleanup() {
  local status=$?
  ip netns delete "$NS" 2>/dev/null || true
  rm -rf "$work"
  return $status
}
trap cleanup EXIT INT TERM
fail() { echo "FAIL: $*" >&2; exit 1; }

# Stand-ins: each notes "name args"; the group exists while $work/state/group does.
mkdir -p "$work/bin" "$work/state"
for program in addgroup delgroup deb-systemd-helper deb-systemd-invoke systemctl; do
  printf '#!/bin/sh\necho "%s $*" >>%s/calls\n' "$program" "$work" >"$work/bin/$program"
done
printf '\ntouch %s/state/group\n' "$work" >>"$work/bin/addgroup"
printf '\nrm -f %s/state/group\n' "$work" >>"$work/bin/delgroup"
# deb-systemd-helper was-enabled: true, as on a first install.
printf '#!/bin/sh\n[ "$1 $2" = "group veltrano" ] && [ -e %s/state/group ]\n' "$work" >"$work/bin/getent"
chmod 755 "$work/bin"/*

# run SCRIPT ARGS...: the script in the namespace, with an empty /var/lib and /var/log kept in
# $work/var between runs.
mkdir -p "$work/var/lib" "$work/var/log"
run() {
  : >"$work/calls"
  ip netns exec "$NS" unshare --mount --propagation private sh -c '
    mount --bind "$1/var/lib" /var/lib && mount --bind "$1/var/log" /var/log && shift && PATH="$W/bin:$PATH" exec sh "$@"
  ' sh "$work" "$scripts/$1" "${@:2}" || fail "$1 ${*:2} failed"
}
export W=$work
calls() { tr '\n' ';' <"$work/calls"; }

ip netns add "$NS"
ip -n "$NS" link set lo up
ip -n "$NS" link add vp-dummy type veth peer name vp-dummy-peer
ip -n "$NS" link set vp-dummy up
ip -n "$NS" link set vp-dummy-peer up
ip -n "$NS" addr add 10.99.0.1/24 dev vp-dummy

echo "--- postinst configure: the group made and remembered, the unit enabled"
run postinst configure
[[ -e $work/state/group && -e $work/var/lib/veltrano/group-made-by-package ]] || fail "the group was not made and noted"
[[ $(calls) == "addgroup --system --quiet veltrano;deb-systemd-helper unmask veltrano-manager.service;deb-systemd-helper --quiet was-enabled veltrano-manager.service;deb-systemd-helper enable veltrano-manager.service;" ]] ||
  fail "postinst configure called: $(calls)"

echo "--- postinst configure again (an upgrade): the group kept, not made again"
run postinst configure 0.1.0
[[ $(calls) != *addgroup* ]] || fail "the group was made twice: $(calls)"

# The block and routes a service stopped during a connection leaves, beside things not ours.
leave_block() {
  ip netns exec "$NS" nft -f - <<'EOF'
table inet veltrano_killswitch {
  chain output { type filter hook output priority 0; policy drop; }
}
table inet veltrano_guard {
  chain output { type filter hook output priority 0; }
}
table inet vp_other {
  chain output { type filter hook output priority 0; }
}
EOF
  ip -n "$NS" route add 10.98.0.0/24 dev vp-dummy proto 86
  ip -n "$NS" route add 10.97.0.0/24 dev vp-dummy proto static
}
tables() { ip netns exec "$NS" nft list tables | sort | tr '\n' ';'; }
routes() { ip -n "$NS" route show | grep -v 'proto kernel' | tr '\n' ';'; }

echo "--- prerm upgrade: the service and its block stay for the new version"
leave_block
! ip netns exec "$NS" ping -c 1 -W 1 10.99.0.1 >/dev/null || fail "the block left for the test does not block"
run prerm upgrade 0.1.2
[[ $(tables) == "table inet veltrano_guard;table inet veltrano_killswitch;table inet vp_other;" ]] ||
  fail "an upgrade changed the tables: $(tables)"

echo "--- prerm remove: the block lifted, the client's routes gone, nothing else touched"
run prerm remove
[[ $(tables) == "table inet vp_other;" ]] || fail "after removal the tables are: $(tables)"
[[ $(routes) == "10.97.0.0/24 dev vp-dummy proto static scope link ;" ]] || fail "after removal the routes are: $(routes)"
ip netns exec "$NS" ping -c 1 -W 1 10.99.0.1 >/dev/null || fail "traffic is still blocked after removal"

echo "--- postrm remove: the unit masked, the group and files kept"
run postrm remove
[[ $(calls) == "deb-systemd-helper mask veltrano-manager.service;" ]] || fail "postrm remove called: $(calls)"
[[ -e $work/state/group && -d $work/var/lib/veltrano ]] || fail "removal took the group or the service's files"

echo "--- postrm purge: the unit forgotten, the group this package made removed, the files gone"
mkdir -p "$work/var/log/veltrano"
run postrm purge
[[ $(calls) == "deb-systemd-helper purge veltrano-manager.service;deb-systemd-helper unmask veltrano-manager.service;delgroup --system --quiet veltrano;" ]] ||
  fail "postrm purge called: $(calls)"
[[ ! -e $work/var/lib/veltrano && ! -e $work/var/log/veltrano ]] || fail "purge left the service's files"

echo "--- a group that was there before the package stays on purge"
touch "$work/state/group"
run postinst configure
[[ ! -e $work/var/lib/veltrano/group-made-by-package ]] || fail "a group found was noted as made"
run postrm purge
[[ $(calls) != *delgroup* && -e $work/state/group ]] || fail "purge removed a group it did not make: $(calls)"
echo "maintainer scripts: all passed"
