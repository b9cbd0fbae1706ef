#!/usr/bin/env bash
# Starts KQStreamer --demo in a private network namespace (it sends discovery beacons, which must
# never reach the host's network), starts a demo stream so the state carries live figures, and
# runs the /api/state benchmark against it.
# Usage: bench/app_state/run.sh [SECONDS_PER_PHASE]   (after scripts/build linux)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build="$top/build/linux"
seconds=${1:-10}
exec unshare -rn sh -c '
  set -e
  ip link set lo up
  data=$(mktemp -d)
  KQS_DATA="$data" "$1/apps/kqstreamer/KQStreamer" --demo --no-window --port 8870 >/dev/null &
  app=$!
  trap "kill $app 2>/dev/null; rm -rf \"$data\"" EXIT
  for i in $(seq 50); do
    curl -s -o /dev/null http://127.0.0.1:8870/api/version && break
    sleep 0.1
  done
  curl -s -o /dev/null -X POST http://127.0.0.1:8870/api/start
  "$1/bench/app_state/app_state_bench" 8870 "$2"
' sh "$build" "$seconds"
