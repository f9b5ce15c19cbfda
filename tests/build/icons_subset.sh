#!/usr/bin/env bash
# The build step that cuts the icon font (cmake/icons_subset.cmake) on small
# fixtures: it keeps exactly the icons named in templates and scripts, skips
# the bi-* classes our own style sheets define, and stops the build, naming
# the file, on an unknown icon or without pyftsubset.
#   tests/build/icons_subset.sh <source dir>
set -euo pipefail
src=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
icons="$src/node_modules/bootstrap-icons/font"
printf '.diagram .bi-big { font-size: 48px; }\n' > "$work/local.css"
printf '<i class="bi bi-eye bi-big"></i>\n<i class="bi bi-x-lg"></i>\n' > "$work/good.html"
printf 'btn.querySelector(".bi-clipboard"); icon.classList.replace("bi-clipboard", "bi-eye");\n' > "$work/good.js"
printf '<i class="bi bi-eye"></i>\n<span class="bi bi-no-such-icon"></span>\n' > "$work/bad.html"
fails=0

# subset <scan files|...> <pyftsubset>: runs the step into $work/out; its output in $work/log.
subset() {
  rm -rf "$work/out"
  mkdir -p "$work/out/fonts"
  cmake "-DCSS=$icons/bootstrap-icons.css" "-DFONT=$icons/fonts/bootstrap-icons.woff2" \
    "-DOUT_CSS=$work/out/bootstrap-icons.css" "-DOUT_FONT=$work/out/fonts/bootstrap-icons.woff2" \
    "-DSCAN=$1" "-DLOCAL=$work/local.css" "-DPYFTSUBSET=$2" \
    -P "$src/cmake/icons_subset.cmake" >"$work/log" 2>&1
}
refused() { ! subset "$@"; }
check() {  # check <what> <command...>
  if "${@:2}"; then echo "ok: $1"; else echo "FAIL: $1"; cat "$work/log"; fails=$((fails + 1)); fi
}

pyftsubset=$(command -v pyftsubset)
check "the named icons are kept" subset "$work/good.html|$work/good.js" "$pyftsubset"
rules=$(grep -o '^\.bi-[a-z0-9-]*::before' "$work/out/bootstrap-icons.css" | tr '\n' ' ' || true)
check "exactly the named icons have rules, the local class none ($rules)" \
  test "$rules" = ".bi-clipboard::before .bi-eye::before .bi-x-lg::before "
check "the font is woff2 and far smaller than the full one" \
  test "$(head -c 4 "$work/out/fonts/bootstrap-icons.woff2")" = wOF2 -a \
       "$(stat -c %s "$work/out/fonts/bootstrap-icons.woff2")" -lt 10000
# Read with fontTools, which pyftsubset is part of.
cmap=$(/usr/bin/python3 -c 'import sys; from fontTools.ttLib import TTFont
print(" ".join("%x" % c for c in sorted(TTFont(sys.argv[1]).getBestCmap())))' "$work/out/fonts/bootstrap-icons.woff2")
check "the font maps the icons' characters and no other ($cmap)" test "$cmap" = "f290 f341 f659"
check "the style sheet names the woff2 font only" \
  test "$(grep -o 'url("[^"]*")' "$work/out/bootstrap-icons.css")" = 'url("./fonts/bootstrap-icons.woff2")'
check "the licence is kept" grep -q 'Licensed under MIT' "$work/out/bootstrap-icons.css"

check "an unknown icon stops the step" refused "$work/bad.html" "$pyftsubset"
check "the unknown icon and its file are named" grep -q "bi-no-such-icon (in $work/bad.html)" "$work/log"
check "without pyftsubset the step stops" refused "$work/good.html" /nonexistent/pyftsubset
check "and says pyftsubset is missing" grep -q "pyftsubset is missing" "$work/log"
check "nothing is written when the step stops" test ! -e "$work/out/bootstrap-icons.css"

[ "$fails" -eq 0 ] || { echo "$fails failed"; exit 1; }
echo "all passed"
