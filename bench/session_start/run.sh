#!/usr/bin/env bash
# From POST /api/start to the session's first frame at a listening receiver, in a private network
# namespace with an X server of its own. Needs the Linux build (scripts/build linux), Xvfb, nft.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
unshare -rn sh -c 'ip link set lo up && exec python3 "$0" "$1" "$2"' \
  "$here/session_start_bench.py" "$root/build/linux/apps/kqstreamer/KQStreamer" "${1:-10}"
