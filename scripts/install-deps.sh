#!/usr/bin/env bash
# Installs what is missing, in one of two sets, then the page's npm packages. Quick when
# everything is already there.
#   install-deps.sh        what building and running the program needs: the compiler, CMake,
#                          Ninja, pkg-config, the libraries' -dev packages, Node.js and npm, and
#                          the npm packages that build the page
#   install-deps.sh test   that and what the tests and benchmarks need: GoogleTest, Google
#                          Benchmark, clang 16 with its sanitizer runtimes (fuzzing), Chromium
#                          and the page's test packages (browser and unit tests), nginx,
#                          sqlite3, cwebp/djpeg (benchmark references), clang-format, and a
#                          Chinese font, so the browser lays the page's text out and the
#                          screenshots show it as on a person's machine, not as empty boxes
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
set_name=${1:-run}
case "$set_name" in
  run | test) ;;
  *)
    echo "usage: $0 [test]" >&2
    exit 2
    ;;
esac

packages=(
  build-essential cmake ninja-build pkg-config ca-certificates
  libboost1.81-dev libboost-json1.81-dev libsqlite3-dev libcurl4-openssl-dev
  libwebp-dev libturbojpeg0-dev
)
if [ "$set_name" = test ]; then
  packages+=(
    googletest libgtest-dev libgmock-dev libbenchmark-dev
    clang-16 libclang-rt-16-dev
    chromium fonts-noto-cjk nginx-light sqlite3 webp libjpeg-turbo-progs clang-format debootstrap
  )
fi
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

# npm packages of the page: the run set omits the test tools (devDependencies). They are
# reinstalled when the lock file changed or a larger set is wanted; a full install serves both.
if [ -f "$root/web/package-lock.json" ]; then
  stamp="$root/web/node_modules/.corvid-lock"
  lock=$(sha256sum "$root/web/package-lock.json" | cut -d' ' -f1)
  have=$(cat "$stamp" 2>/dev/null || true)
  if [ "$have" != "$lock test" ] && { [ "$set_name" = test ] || [ "$have" != "$lock run" ]; }; then
    npm_args=(--no-audit --no-fund)
    [ "$set_name" = test ] || npm_args+=(--omit=dev)
    (cd "$root/web" && npm ci "${npm_args[@]}")
    echo "$lock $set_name" >"$stamp"
  fi
fi
