#!/usr/bin/env bash
# One run of the road test with the bench figures on; the figures go to road-figures.json (or the
# file named as the first argument). Needs the Linux build (scripts/build linux) and OBS Studio.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
out="$(realpath -m "${1:-road-figures.json}")"
KQ_ROAD_BENCH=1 KQ_ROAD_REPORT="$out" \
  unshare -rnpm --fork --mount-proc --kill-child \
  /usr/bin/python3 "$root/tests/road/road_test.py" "$root/build/linux/apps/kqstreamer/KQStreamer"
echo "figures in $out"
