#!/usr/bin/env bash
# Runs the browser tests inside a private network namespace: the application they start
# broadcasts and multicasts discovery beacons, which must never reach the host's network.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cd "$here"
if [ ! -d node_modules/playwright-core ]; then
  npm ci --no-audit --no-fund >/dev/null
fi
exec unshare -rn sh -c 'ip link set lo up && exec node --test --test-concurrency=1 "$0"' "$here/page.test.mjs"
