#!/usr/bin/env bash
# Builds the protocol's fuzz target with clang's libFuzzer (plus address and undefined
# behaviour checks) and runs it briefly from its seed corpus.
# Usage: libs/kqstreamer-proto/fuzz/run.sh [seconds, default 5]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../../.." && pwd)
seconds=${1:-5}
out="$top/build/fuzz-proto"
mkdir -p "$out/obj"

if ! command -v clang++ >/dev/null; then
  echo "fuzz: clang++ is missing, skipped"
  exit 0
fi

sources=("$top"/libs/kqstreamer-proto/src/*.cpp "$top"/libs/kqjson/src/*.cpp
         "$top"/libs/kqbase/src/result.cpp "$top"/libs/kqbase/src/ascii.cpp
         "$top"/libs/kqbase/src/unicode_text.cpp
         "$top"/libs/kqbase/src/os_error_linux.cpp)
flags=(-std=c++20 -O1 -g -fsanitize=address,undefined -fno-sanitize-recover=undefined
       -I"$top/libs/kqstreamer-proto/include" -I"$top/libs/kqjson/include"
       -I"$top/libs/kqbase/include")

objects=()
for source in "${sources[@]}"; do
  objects+=("$out/obj/$(basename "${source%.cpp}").o")
done
printf '%s\n' "${sources[@]}" | xargs -P 4 -I{} sh -c \
  'clang++ "$@" -fsanitize=fuzzer-no-link -c "{}" -o "'"$out"'/obj/$(basename "{}" .cpp).o"' \
  sh "${flags[@]}"

binary="$out/proto_fuzz"
clang++ "${flags[@]}" -fsanitize=fuzzer "$here/proto_fuzz.cpp" "${objects[@]}" -o "$binary"
corpus="$out/corpus"
mkdir -p "$corpus"
cp -n "$here/corpus"/* "$corpus"/ 2>/dev/null || true
echo "== fuzz: protocol ($seconds s)"
if ! "$binary" -max_total_time="$seconds" -max_len=16384 -rss_limit_mb=2048 \
     -print_final_stats=0 "$corpus" >"$out/proto.log" 2>&1; then
  tail -40 "$out/proto.log"
  exit 1
fi
grep -E "^#[0-9]+.*DONE|Done [0-9]+ runs" "$out/proto.log" | tail -1 || true
