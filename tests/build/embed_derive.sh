#!/usr/bin/env bash
# The build step that derives an embedded file's copies (cmake/embed_derive.cmake)
# on small fixtures: text gets a gzip and a brotli copy that decode to it, the
# brotli copy only when it is the smallest form, and a failing tool stops the
# build.
#   tests/build/embed_derive.sh <source dir>
set -euo pipefail
src=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for i in $(seq 1 200); do printf '.peer-%d { margin: 0 auto; color: var(--bs-body-color); }\n' "$i"; done > "$work/text.css"
head -c 2000 /dev/urandom > "$work/noise.js"  # compresses to more than itself
fails=0

# derive <file> [brotli tool]: runs the step into $work/out.*; its output in $work/log.
derive() {
  rm -f "$work"/out.*
  cmake "-DIN=$1" "-DDIGEST=$work/out.sha256" "-DGZIP=$work/out.gz" "-DGZIP_TOOL=$(command -v gzip)" \
    "-DBROTLI=$work/out.br" "-DBROTLI_TOOL=${2:-$(command -v brotli)}" \
    -P "$src/cmake/embed_derive.cmake" >"$work/log" 2>&1
}
size() { stat -c %s "$1"; }
check() {  # check <what> <command...>
  if "${@:2}"; then echo "ok: $1"; else echo "FAIL: $1"; cat "$work/log"; fails=$((fails + 1)); fi
}

check "text is derived" derive "$work/text.css"
check "the brotli copy decodes to the file" cmp -s <(brotli -d -c "$work/out.br") "$work/text.css"
check "the gzip copy decodes to the file" cmp -s <(gzip -d -c "$work/out.gz") "$work/text.css"
check "the brotli copy is smaller than the gzip one" test "$(size "$work/out.br")" -gt 0 -a \
  "$(size "$work/out.br")" -lt "$(size "$work/out.gz")"
check "noise is derived" derive "$work/noise.js"
check "no brotli copy where it is larger than the file" test -e "$work/out.br" -a "$(size "$work/out.br")" -eq 0
if derive "$work/text.css" /bin/false; then
  echo "FAIL: a failing brotli stops the build"; fails=$((fails + 1))
else
  check "a failing brotli leaves no copy" test ! -e "$work/out.br"
  grep -q "brotli $work/text.css" "$work/log" && echo "ok: the failure names the file" ||
    { echo "FAIL: the failure names the file"; cat "$work/log"; fails=$((fails + 1)); }
fi
exit $((fails > 0))
