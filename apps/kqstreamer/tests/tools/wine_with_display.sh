#!/bin/sh
# Runs a Windows test program under wine with a private X server of its own (wine makes no
# windows without a display): starts Xvfb on a free display number, runs the program, ends Xvfb.
# Usage: wine_with_display.sh WINE_RUN_SCRIPT PROGRAM [ARGS...]
runner="$1"
shift
if ! command -v Xvfb >/dev/null 2>&1; then
  echo "Xvfb is not installed: no display for wine" >&2
  exit 77
fi
number_file=$(mktemp)
Xvfb -displayfd 3 -screen 0 1280x720x24 -dpi 96 -nolisten tcp 3>"$number_file" >/dev/null 2>&1 &
server=$!
tries=0
while [ ! -s "$number_file" ] && [ $tries -lt 100 ]; do sleep 0.1; tries=$((tries + 1)); done
DISPLAY=":$(head -n1 "$number_file")"
export DISPLAY
rm -f "$number_file"
"$runner" "$@"
status=$?
kill "$server" 2>/dev/null
wait "$server" 2>/dev/null
exit $status
