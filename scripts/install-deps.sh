#!/usr/bin/env bash
# Installs what the build and the tests need and is not there yet: Debian packages, then the
# page's npm packages. Quick when everything is already installed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates clang-format
  libboost1.81-dev libboost-json1.81-dev libsqlite3-dev sqlite3 libcurl4-openssl-dev
  libwebp-dev webp libturbojpeg0-dev libjpeg-turbo-progs
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang-16 libclang-rt-16-dev
  chromium nginx-light
)
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  echo "installing: ${missing[*]}"
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm packages of the page, reinstalled only when the lock file changed.
if [ -f "$root/web/package-lock.json" ]; then
  stamp="$root/web/node_modules/.corvid-lock"
  want=$(sha256sum "$root/web/package-lock.json" | cut -d' ' -f1)
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
    (cd "$root/web" && npm ci --no-audit --no-fund)
    echo "$want" >"$stamp"
  fi
fi
