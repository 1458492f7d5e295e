#!/bin/bash
# Builds the page with a marker value in every build setting it declares whose name names a secret,
# also in those the page no longer declares, and fails when a marker shows up in the bundle: a
# value in a shipped program is a value anyone has. The Google desktop client's secret is the one
# exception: an installed application's client secret identifies the application and is not
# confidential; the code exchange on the loopback listener needs it.
set -euo pipefail
frontend=$1
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

declared=$(grep -o 'VITE_[A-Z0-9_]*' "$frontend/src/vite-env.d.ts" | sort -u)
names=$(printf '%s\n' $declared VITE_APPLE_TEAM_ID VITE_APPLE_KEY_ID VITE_APPLE_PRIVATE_KEY |
  grep -E 'SECRET|PRIVATE|KEY|PASSWORD|TOKEN' | grep -vx VITE_GOOGLE_CLIENT_SECRET | sort -u)
# Proves the scan can see a marker: a setting that ships (the services identifier) carries one too.
names="$names VITE_APPLE_SERVICES_ID"
env_args=()
for name in $names; do env_args+=("$name=marker-$name-3f9c"); done

(cd "$frontend" && env "${env_args[@]}" npx vite build --outDir "$out" --emptyOutDir --logLevel error)
grep -rq "marker-VITE_APPLE_SERVICES_ID-3f9c" "$out" || { echo "the scan found no marker at all"; exit 1; }
status=0
for name in $names; do
  [ "$name" = VITE_APPLE_SERVICES_ID ] && continue
  if grep -rl "marker-$name-3f9c" "$out"; then
    echo "$name ships in the bundle"
    status=1
  fi
done
exit $status
