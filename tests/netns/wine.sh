# A Wine prefix of a namespace test's own. Wine's sockets are made by its wineserver, so a test that
# runs Windows programs in its namespace starts that prefix's server in there and ends it with the
# namespace. Source after common.sh, with WINE_PREFIX set: defines WINESERVER and end_wine, ends a
# server an interrupted run left (its sockets would be in a namespace that is gone), and installs
# the cleanup: the test's children first, then the server and what else runs in the prefix, then
# the namespaces; the test's status passes on to netns_cleanup, which ends with it.

WINESERVER=
for candidate in /usr/lib/wine/wineserver64 /usr/lib/wine/wineserver "$(command -v wineserver || true)"; do
  [[ -n $candidate && -x $candidate ]] && { WINESERVER=$candidate; break; }
done
[[ -n $WINESERVER ]] || fail "wineserver not found (Debian package wine64)"
end_wine() {
  WINEPREFIX=$WINE_PREFIX "$WINESERVER" -k 2>/dev/null || true
  WINEPREFIX=$WINE_PREFIX "$WINESERVER" -w 2>/dev/null || true
}
end_wine
wine_cleanup() {
  local status=$?
  set +e
  netns_end "${PIDS[@]}"
  end_wine
  (exit "$status")
  netns_cleanup
}
trap wine_cleanup EXIT INT TERM
