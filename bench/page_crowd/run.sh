#!/usr/bin/env bash
# The page's answer time while 100 local connections crowd its server, in a private network
# namespace. Needs the Linux build (scripts/build linux).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
unshare -rn sh -c 'ip link set lo up && exec python3 "$0" "$1" "$2"' \
  "$here/page_crowd_bench.py" "$root/build/linux/apps/kqstreamer/KQStreamer" "${1:-200}"
