#!/usr/bin/env bash
# Installs every Debian and npm package the build and the tests need.
# Idempotent: when everything is present it only checks and returns.
#   setup.sh               everything
#   setup.sh PACKAGE...    only these Debian packages, with the package lists
#                          (armhf's among them); CI installs the board image's
#                          tools this way first, so the image is made while the
#                          rest installs
set -euo pipefail
cd "$(dirname "$0")/.."

all=$(grep -v '^\s*#' scripts/packages.txt | grep -v '^\s*$' | tr '\n' ' ')
pkgs=${*:-$all}
missing=()
for p in $pkgs; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# Node.js may come from another source than Debian (with npm inside it).
(($#)) || command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  export DEBIAN_FRONTEND=noninteractive
  # Packages of the armhf board (name:armhf) come through multiarch; the
  # board image reads the mirror's armhf versions from the same lists.
  if [[ " $all" == *":armhf"* ]] && ! dpkg --print-foreign-architectures | grep -qx armhf; then
    $sudo_cmd dpkg --add-architecture armhf
  fi
  # The lists are fetched once per run of CI: a second call within the hour
  # reuses them (the board image may be reading them meanwhile).
  stamp=/tmp/tarnvel-apt-lists.updated
  if [ -z "$(find "$stamp" -mmin -60 2>/dev/null)" ] || ! ls /var/lib/apt/lists/*binary-armhf_Packages* >/dev/null 2>&1; then
    $sudo_cmd apt-get update -qq
    touch "$stamp"
  fi
  $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
(($#)) && exit 0

# Front-end files pinned in package-lock.json.
if [ -f package.json ]; then
  stamp=node_modules/.tarnvel-lock
  if [ ! -f "$stamp" ] || ! cmp -s package-lock.json "$stamp"; then
    npm ci --no-audit --no-fund --loglevel=error
    cp package-lock.json "$stamp"
  fi
fi
