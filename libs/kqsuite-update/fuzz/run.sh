#!/usr/bin/env bash
# Builds the update library's fuzz targets with clang's libFuzzer (plus address and undefined
# behaviour checks) and runs each one briefly from its seed corpus. The inflater is checked
# against zlib as a reference decoder.
# Usage: libs/kqsuite-update/fuzz/run.sh [seconds per target, default 5]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../../.." && pwd)
seconds=${1:-5}
out="$top/build/fuzz-update"
mkdir -p "$out"

if ! command -v clang++ >/dev/null; then
  echo "fuzz: clang++ is missing, skipped"
  exit 0
fi

sources=("$top"/libs/kqsuite-update/src/*.cpp "$top"/libs/kqjson/src/*.cpp
         "$top"/libs/kqbase/src/result.cpp "$top"/libs/kqbase/src/ascii.cpp
         "$top"/libs/kqbase/src/os_error_linux.cpp)
sources=("${sources[@]/*_win.cpp/}")
flags=(-std=c++20 -O1 -g -fsanitize=address,undefined -fno-sanitize-recover=undefined
       -I"$top/libs/kqsuite-update/include" -I"$top/libs/kqsuite-update/src"
       -I"$top/libs/kqjson/include" -I"$top/libs/kqbase/include")

# The libraries once, instrumented for coverage; then one small link per target.
mkdir -p "$out/obj"
objects=()
for source in ${sources[@]}; do
  objects+=("$out/obj/$(basename "${source%.cpp}").o")
done
printf '%s\n' ${sources[@]} | xargs -P 4 -I{} sh -c \
  'clang++ "$@" -fsanitize=fuzzer-no-link -c "{}" -o "'"$out"'/obj/$(basename "{}" .cpp).o"' \
  sh "${flags[@]}"

status=0
for target in inflate zip json; do
  binary="$out/${target}_fuzz"
  clang++ "${flags[@]}" -fsanitize=fuzzer "$here/${target}_fuzz.cpp" "${objects[@]}" -lz -o "$binary"
  corpus="$out/corpus-$target"
  mkdir -p "$corpus"
  cp -n "$here/corpus/$target"/* "$corpus"/ 2>/dev/null || true
  echo "== fuzz: $target ($seconds s)"
  if ! "$binary" -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=2048 \
       -print_final_stats=0 "$corpus" >"$out/$target.log" 2>&1; then
    tail -40 "$out/$target.log"
    status=1
  else
    grep -E "^#[0-9]+.*DONE|Done [0-9]+ runs" "$out/$target.log" | tail -1 || true
  fi
done
exit $status
