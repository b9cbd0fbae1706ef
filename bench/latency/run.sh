#!/usr/bin/env bash
# Runs the latency benchmark in a private network namespace (the application and the plug-in
# send discovery beacons, which must never reach the host's network): a private Xvfb at
# 1920 x 1080, KQStreamer streaming its screen as H.264 1080p60 at 40 Mbit/s to 127.0.0.1, then
# latency_bench (see its header).
# Usage: bench/latency/run.sh [CHANGES_PER_ROW] [APP] [PLUGIN]   (after scripts/build linux)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build="$top/build/linux"
changes=${1:-100}
app=${2:-$build/apps/kqstreamer/KQStreamer}
plugin=${3:-$build/apps/kqstreamer-obs-plugin/kq-streamer.so}
exec unshare -rn sh -c '
  set -e
  ip link set lo up
  work=$(mktemp -d)
  exec 3>"$work/display"
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb=$!
  trap "kill \$app_pid \$xvfb 2>/dev/null; rm -rf \"$work\"" EXIT
  for i in $(seq 100); do d=$(cat "$work/display"); [ -n "$d" ] && break; sleep 0.1; done
  export DISPLAY=:$d
  mkdir "$work/data"
  cat >"$work/data/config.json" <<JSON
{"role": "sender", "capture_mode": "dxgi", "monitor_index": 0, "codec": "h264",
 "resolution": "native", "fps": 60, "bitrate_mbps": 40, "hdr_mode": "sdr",
 "target_peer_ip": "127.0.0.1", "check_updates": false}
JSON
  KQS_DATA="$work/data" "$2" --no-window --no-tray --port 8870 >/dev/null 2>&1 &
  app_pid=$!
  for i in $(seq 100); do
    curl -s -o /dev/null http://127.0.0.1:8870/api/version && break
    sleep 0.1
  done
  curl -s -o /dev/null -X POST http://127.0.0.1:8870/api/start
  KQ_LATENCY_HOST_LOG=/dev/null "$1/bench/latency/latency_bench" "$app_pid" "$1/bench/latency/latency_obs_host" "$3" "$4"
' sh "$build" "$app" "$plugin" "$changes"
