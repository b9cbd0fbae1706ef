#!/usr/bin/env bash
# Runs the latency benchmark in a private network namespace (the application and the plug-in
# send discovery beacons, which must never reach the host's network): a private Xvfb at
# 1920 x 1080, KQStreamer streaming its screen in the chosen codec at 1080p60 and 40 Mbit/s to
# 127.0.0.1, then latency_bench (see its header). CODEC is h264, hevc, av1, stock (ffmpeg's
# x11grab + libx264 zerolatency -> MPEG-TS over UDP -> OBS's Media Source, both set for little
# delay) or all (the four in turn, H.264 first as the reference).
# Usage: bench/latency/run.sh [CODEC] [CHANGES_PER_ROW] [APP] [PLUGIN]   (after scripts/build linux)
# KQ_LATENCY_OBS_SECONDS=<s>: the content moves at least s seconds for the OBS row (its held
# pictures; default: as long as CHANGES_PER_ROW changes take, about 20 s for 100).
# KQ_LATENCY_STILL=1: the screen stands still between the changes, 300 to 600 ms apart.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build="$top/build/linux"
codec=${1:-h264}
changes=${2:-100}
app=${3:-$build/apps/kqstreamer/KQStreamer}
plugin=${4:-$build/apps/kqstreamer-obs-plugin/kq-streamer.so}
if [ "$codec" = all ]; then
  for c in h264 hevc av1 stock; do "$0" "$c" "$changes" "$app" "$plugin"; done
  exit 0
fi
case "$codec" in h264|hevc|av1|stock) ;; *) echo "unknown codec: $codec" >&2; exit 2 ;; esac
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
  if [ "$5" = stock ]; then
    # What a user who wants little delay builds from stock tools: the screen (without the mouse
    # pointer, which Xvfb keeps at the centre the benchmark samples) through x11grab into libx264
    # with its zero-latency tuning, as MPEG-TS over UDP written out packet by packet.
    ffmpeg -hide_banner -loglevel error -f x11grab -draw_mouse 0 -framerate 60 -video_size 1920x1080 \
      -i ":$d" -c:v libx264 -preset ultrafast -tune zerolatency -b:v 40M -maxrate 40M -bufsize 20M \
      -g 60 -pix_fmt yuv420p -flush_packets 1 -muxdelay 0 -f mpegts "udp://127.0.0.1:47930?pkt_size=1316" \
      >/dev/null 2>&1 &
    app_pid=$!
  else
    mkdir "$work/data"
    cat >"$work/data/config.json" <<JSON
{"role": "sender", "capture_mode": "dxgi", "monitor_index": 0, "codec": "$5",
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
  fi
  KQ_LATENCY_HOST_LOG=/dev/null "$1/bench/latency/latency_bench" "$app_pid" "$1/bench/latency/latency_obs_host" "$3" "$4" "$5" "$6"
' sh "$build" "$app" "$plugin" "$changes" "$codec" "${KQ_LATENCY_OBS_SECONDS:-0}"
