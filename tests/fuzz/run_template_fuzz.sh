#!/usr/bin/env bash
# Builds the template engine with clang, libFuzzer, ASan and UBSan into the
# build folder (again only when a source changed) and fuzzes parse-then-execute
# for a bounded time, starting from the seed corpus.
#   run_template_fuzz.sh SOURCE_DIR OUT_DIR [SECONDS]
set -euo pipefail
src=$1
out=$2
secs=${3:-25}
mkdir -p "$out"
bin="$out/template_fuzz"
sources=("$src"/lib/template/*.cpp "$src/lib/json/writer.cpp" "$src/lib/time/time.cpp" "$src/lib/text/text.cpp"
         "$src/tests/fuzz/template_fuzz.cpp")
rebuild=0
[ -x "$bin" ] || rebuild=1
for f in "${sources[@]}" "$src"/lib/template/*.h "$src"/lib/json/*.h "$src"/lib/time/*.h "$src"/lib/text/*.h \
         "$src/tests/fuzz/expected_shim.h" "$0"; do
  [ "$f" -nt "$bin" ] && rebuild=1
done
if [ "$rebuild" = 1 ]; then
  objs=()
  flags=(-std=c++2b -O1 -g -I"$src" -include "$src/tests/fuzz/expected_shim.h"
         -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined)
  for f in "${sources[@]}"; do
    o="$out/$(basename "${f%.cpp}").o"
    objs+=("$o")
    clang++ "${flags[@]}" -c "$f" -o "$o" &
    # two compilers at a time
    if (( ${#objs[@]} % 2 == 0 )); then wait -n; fi
  done
  while wait -n 2>/dev/null; do :; done
  for o in "${objs[@]}"; do [ -f "$o" ] || { echo "compile failed: $o" >&2; exit 1; }; done
  clang++ -fsanitize=fuzzer,address,undefined "${objs[@]}" -lfmt -lboost_json -o "$bin.tmp"
  mv "$bin.tmp" "$bin"
  rm -f "${objs[@]}"
fi
[ "$secs" = 0 ] && exit 0
corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
cp "$src"/tests/fuzz/corpus/template/* "$corpus"/
"$bin" -max_total_time="$secs" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  -dict="$src/tests/fuzz/template.dict" -artifact_prefix="$out/" -print_final_stats=1 \
  "$corpus" 2>&1 | grep -v '^"\|# Uses\|dictionary' | tail -n 25
