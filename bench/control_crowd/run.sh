#!/usr/bin/env bash
# A real peer on the control port while other hosts crowd it, in a private network namespace.
# Needs the Linux build (scripts/build linux).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
app="${KQ_APP:-$root/build/linux/apps/kqstreamer/KQStreamer}"
unshare -rn sh -c 'ip link set lo up && exec python3 "$0" "$1" "$2"' \
  "$here/control_crowd_bench.py" "$app" "${1:-40}"
