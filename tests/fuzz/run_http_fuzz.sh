#!/usr/bin/env bash
# Builds the request parsing, router and static file handler with clang,
# libFuzzer, ASan and UBSan into the build folder (again only when a source
# changed) and fuzzes them for a bounded time from the seed corpus.
#   run_http_fuzz.sh SOURCE_DIR OUT_DIR [SECONDS]
set -euo pipefail
src=$1
out=$2
secs=${3:-15}
mkdir -p "$out"
bin="$out/http_fuzz"
sources=("$src"/lib/http/{url,message,cookie,router,static,encoding}.cpp "$src/lib/embed/embed.cpp" "$src/lib/text/text.cpp" "$src/lib/text/gzip.cpp"
         "$src/tests/fuzz/http_fuzz.cpp")
rebuild=0
[ -x "$bin" ] || rebuild=1
for f in "${sources[@]}" "$src"/lib/http/*.h "$src"/lib/embed/*.h "$0"; do
  [ "$f" -nt "$bin" ] && rebuild=1
done
if [ "$rebuild" = 1 ]; then
  clang++ -std=c++2b -O1 -g -I"$src" -include "$src/tests/fuzz/expected_shim.h" \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    "${sources[@]}" -lboost_url -lfmt -lsodium -lz -o "$bin.tmp"
  mv "$bin.tmp" "$bin"
fi
[ "$secs" = 0 ] && exit 0
corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
cp "$src"/tests/fuzz/corpus/http/* "$corpus"/
"$bin" -max_total_time="$secs" -max_len=2048 -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$out/" -print_final_stats=1 "$corpus" 2>&1 | tail -n 12
