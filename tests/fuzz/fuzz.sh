#!/usr/bin/env bash
# The fuzz targets: the program's parsers compiled once with clang, libFuzzer,
# ASan and UBSan into one library, and each target (tests/fuzz/NAME_fuzz.cpp,
# its seeds in tests/fuzz/corpus/NAME/) a small file linked against it. Ninja
# rebuilds only what a changed source touches.
#   fuzz.sh build SOURCE_DIR OUT_DIR            build the library and every target
#   fuzz.sh run SOURCE_DIR OUT_DIR NAME SECONDS  fuzz NAME for SECONDS from its seeds
#   fuzz.sh long SOURCE_DIR OUT_DIR [RUNS]       every target for RUNS executions
#                                                (10 million) or FUZZ_SECONDS each
set -euo pipefail
cmd=$1
src=$(cd "$2" && pwd)
out=$3
mkdir -p "$out"
out=$(cd "$out" && pwd)
cd "$src"

# What the targets reach: sources of the program that parse outside input and
# what they need; the linker takes from the library only what a target uses.
library=(lib/http/{url,message,cookie,router,static,encoding,host,multipart}.cpp
         lib/embed/embed.cpp lib/text/{text,gzip,base64,base32}.cpp lib/json/{writer,keys}.cpp
         lib/time/time.cpp lib/template/*.cpp lib/fs/file.cpp lib/log/log.cpp
         lib/wgctrl/{netlink,uapi,wgctrl}.cpp lib/netlink/route.cpp lib/x509/x509.cpp
         config/{codec,config,identity}.cpp internal/net/*.cpp internal/wgconf/*.cpp
         internal/traffic/{ledger,quota}.cpp internal/device/status.cpp
         internal/host/{runner,command_text}.cpp lib/process/*.cpp
         access/{share_links,secret_token,login_throttle}.cpp)
libs="-lboost_url -lboost_json -lfmt -lsodium -lz -lmnl -lssl -lcrypto"

targets() {
  for f in "$src"/tests/fuzz/*_fuzz.cpp; do basename "${f%_fuzz.cpp}"; done
}

write_ninja() {
  local n="$out/build.ninja.tmp"
  {
    echo "flags = -std=c++2b -O1 -gline-tables-only -I$src -I$(dirname "$out")/generated -include $src/tests/fuzz/expected_shim.h" \
         "-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -Wno-unused-command-line-argument"
    echo "rule cxx"
    echo "  command = clang++ \$flags -MD -MF \$out.d -c \$in -o \$out"
    echo "  depfile = \$out.d"
    echo "  deps = gcc"
    echo "rule ar"
    echo "  command = rm -f \$out && ar qcs \$out \$in"
    echo "rule link"
    echo "  command = clang++ -fsanitize=fuzzer,address,undefined \$in -o \$out $libs"
    local objs=()
    for f in "${library[@]}"; do
      local o="obj/${f%.cpp}.o"
      objs+=("$o")
      echo "build $o: cxx $src/$f"
    done
    echo "build libparsers.a: ar ${objs[*]}"
    for t in $(targets); do
      echo "build obj/tests/fuzz/${t}_fuzz.o: cxx $src/tests/fuzz/${t}_fuzz.cpp"
      echo "build ${t}_fuzz: link obj/tests/fuzz/${t}_fuzz.o libparsers.a"
    done
  } >"$n"
  mv "$n" "$out/build.ninja"
}

build() {
  write_ninja
  ninja -C "$out" -j "${FUZZ_JOBS:-4}" >"$out/build.log" 2>&1 || { cat "$out/build.log" >&2; exit 1; }
  for t in $(targets); do [ -x "$out/${t}_fuzz" ] || { echo "fuzz build failed: $t" >&2; exit 1; }; done
}

# fuzz NAME [libFuzzer flags]: from a copy of the seeds, so the repository's stay as they are.
fuzz() {
  local t=$1; shift
  local corpus dict=()
  corpus=$(mktemp -d)
  trap 'rm -rf "$corpus"' RETURN
  cp "$src/tests/fuzz/corpus/$t"/* "$corpus"/
  [ -f "$src/tests/fuzz/$t.dict" ] && dict=(-dict="$src/tests/fuzz/$t.dict")
  local rc=0
  "$out/${t}_fuzz" -max_len=4096 -timeout=10 -rss_limit_mb=2048 "${dict[@]}" \
    -artifact_prefix="$out/$t-" -print_final_stats=1 "$@" "$corpus" >"$out/$t.log" 2>&1 || rc=$?
  grep -E '^#[0-9]+[[:space:]]+DONE|^stat::number_of_executed_units|runtime error|ERROR|SUMMARY|Test unit written' \
    "$out/$t.log" || true
  return "$rc"
}

case "$cmd" in
  build) build ;;
  run) fuzz "$4" -max_total_time="$5" ;;
  long)
    for t in $(targets); do
      echo "== $t"
      if [ -n "${FUZZ_SECONDS:-}" ]; then fuzz "$t" -max_total_time="$FUZZ_SECONDS"
      else fuzz "$t" -runs="${4:-10000000}"; fi
    done ;;
  *) echo "fuzz.sh build|run|long SOURCE_DIR OUT_DIR ..." >&2; exit 2 ;;
esac
