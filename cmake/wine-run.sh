#!/bin/sh
# Runs one Windows test program under wine. The prefix lives in the build tree (the
# program's build folder is found by walking up to CMakeCache.txt) unless WINEPREFIX is set.
if [ -z "$WINEPREFIX" ]; then
  dir=$(pwd)
  while [ "$dir" != "/" ] && [ ! -f "$dir/CMakeCache.txt" ]; do dir=$(dirname "$dir"); done
  [ -f "$dir/CMakeCache.txt" ] || dir=$(pwd)
  WINEPREFIX="$dir/wineprefix"
  export WINEPREFIX
fi
export WINEDEBUG=-all
export WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=d;mshtml=d"
exec wine "$@"
