#!/usr/bin/env bash
# The sender's stream across a link slower than the stream: two private network namespaces (the
# gaming PC 192.168.79.10 and the OBS PC 192.168.79.20) joined by a veth pair, the gaming PC's
# side limited with tc's token bucket filter (tbf). On the gaming PC: a private Xvfb of
# 1920 x 1080 showing a moving picture (ffplay, FFmpeg's testsrc2 at 60 fps over the whole
# screen) and KQStreamer streaming it (role sender, monitor capture, native size, 60 fps, SDR,
# target the OBS PC). On the OBS PC: slow_link_receiver, which decodes as the plug-in does and
# counts. One case per entry of KQ_SLOW_LINK_CASES (codec:bitrate asked:link limit in Mbit/s or
# "none"); each case runs every application given, in turn, each freshly started, so that they
# share the machine's load. After the receiver's figures the line gives the page's figures
# (/api/state "stats"): fps at the end of the span, and how much dropped_packets grew over it.
# Usage: bench/slow_link/run.sh [SECONDS] [APPLICATION...]   (after scripts/build linux; the
# default application is the one in build/linux)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build="$top/build/linux"
seconds=${1:-30}
shift || true
apps=()
for a in "${@:-$build/apps/kqstreamer/KQStreamer}"; do apps+=("$(realpath "$a")"); done
receiver="$build/bench/slow_link/slow_link_receiver"
cases=${KQ_SLOW_LINK_CASES:-"hevc:90:15 hevc:90:5 h264:40:15 h264:40:5"}
exec unshare -rnmp --fork --mount-proc --kill-child bash -c '
  set -euo pipefail
  receiver=$1 seconds=$2 cases=$3
  shift 3
  warm_up=8
  work=$(mktemp -d)
  mount -t tmpfs kq-slow-link /run
  ip netns add kqgame
  ip netns add kqobs
  ip link add kqgame type veth peer name kqobs
  ip link set kqgame netns kqgame
  ip link set kqobs netns kqobs
  ip -n kqgame addr add 192.168.79.10/24 dev kqgame
  ip -n kqobs addr add 192.168.79.20/24 dev kqobs
  for ns in kqgame kqobs; do
    ip -n $ns link set lo up
    ip -n $ns link set $ns up
  done
  game() { ip netns exec kqgame "$@"; }

  exec 3>"$work/display"
  ip netns exec kqgame Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb=$!
  app_pid=""
  motion=""
  trap "kill \$app_pid \$motion \$xvfb 2>/dev/null; rm -rf \"$work\"" EXIT
  for i in $(seq 100); do d=$(cat "$work/display"); [ -n "$d" ] && break; sleep 0.1; done
  export DISPLAY=:$d
  SDL_AUDIODRIVER=dummy ip netns exec kqgame ffplay -loglevel error -an -nostats -noborder -left 0 -top 0 \
    -x 1920 -y 1080 -f lavfi "testsrc2=size=1920x1080:rate=60" >/dev/null 2>&1 &
  motion=$!
  sleep 2

  stats() {
    game curl -s http://127.0.0.1:8870/api/state | python3 -c "
import json, sys
s = json.load(sys.stdin)[\"stats\"]
print(s[\"fps\"], s[\"dropped_packets\"], s[\"bitrate_mbps\"])" || echo "? 0 ?"
  }

  for c in $cases; do
    IFS=: read -r codec rate limit <<<"$c"
    for app in "$@"; do
      game tc qdisc del dev kqgame root 2>/dev/null || true
      if [ "$limit" != none ]; then
        game tc qdisc add dev kqgame root tbf rate ${limit}mbit burst 32kbit latency 400ms
      fi
      rm -rf "$work/data"
      mkdir "$work/data"
      cat >"$work/data/config.json" <<JSON
{"role": "sender", "capture_mode": "dxgi", "monitor_index": 0, "codec": "$codec",
 "resolution": "native", "fps": 60, "bitrate_mbps": $rate, "hdr_mode": "sdr",
 "target_peer_ip": "192.168.79.20", "check_updates": false}
JSON
      load=$(cut -d" " -f1 /proc/loadavg)
      ip netns exec kqobs "$receiver" "$codec" "$warm_up" "$seconds" >"$work/figures" &
      receiving=$!
      for i in $(seq 100); do
        ip netns exec kqobs ss -Hltn "sport = :47924" | grep -q . && break
        sleep 0.1
      done
      KQS_DATA="$work/data" ip netns exec kqgame "$app" --no-window --no-tray --port 8870 >/dev/null 2>&1 &
      app_pid=$!
      for i in $(seq 100); do
        game curl -s -o /dev/null http://127.0.0.1:8870/api/version && break
        sleep 0.1
      done
      game curl -s -o /dev/null -X POST http://127.0.0.1:8870/api/start
      sleep $((warm_up + 1))
      read -r _ dropped_before _ < <(stats)
      sleep $((seconds - 2))
      read -r fps dropped_after mbps < <(stats)
      wait $receiving
      kill $app_pid 2>/dev/null || true
      wait $app_pid 2>/dev/null || true
      app_pid=""
      echo "$codec $rate Mbit/s asked, link $limit, $app (load $load): $(cat "$work/figures")" \
           "| page: fps $fps, ${mbps} Mbit/s, dropped_packets +$((dropped_after - dropped_before)) in $((seconds - 2)) s"
    done
  done
' bash "$receiver" "$seconds" "$cases" "${apps[@]}"
