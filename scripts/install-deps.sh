#!/usr/bin/env bash
# Installs what is missing, in one of two sets, then the page's npm packages. Quick when
# everything is already there.
#   install-deps.sh        what building and running the program needs: the compiler, CMake,
#                          Ninja, pkg-config, the libraries' -dev packages, Node.js and npm, and
#                          the npm packages that build the page
#   install-deps.sh test   that and what the tests and benchmarks need: GoogleTest, Google
#                          Benchmark, clang 16 with its sanitizer runtimes (fuzzing), Chromium
#                          and the page's test packages (browser and unit tests), nginx and
#                          wrk, sqlite3, cwebp/djpeg (benchmark references), clang-format, and a
#                          Chinese font, so the browser lays the page's text out and the
#                          screenshots show it as on a person's machine, not as empty boxes,
#                          and debootstrap (the page's tests under Debian's own Node.js)
# The packages' services (Debian's own nginx) are neither started by the install nor enabled.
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
    chromium fonts-noto-cjk nginx-light sqlite3 webp libjpeg-turbo-progs clang-format debootstrap wrk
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
# Services that packages of the test set bring along, each after the package that brings it.
declare -A tool_services=([nginx-light]=nginx)

if ((${#missing[@]})); then
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  echo "installing: ${missing[*]}"
  "${sudo[@]}" apt-get update -qq
  # The packages' services are not started: nginx-light is a benchmark's reference, run by the
  # benchmark with its own configuration, and Debian's own nginx must not be left serving port
  # 80. A policy-rc.d that answers 101 ("action forbidden") holds for the install; one the
  # machine already has is left as it is.
  policy=/usr/sbin/policy-rc.d own_policy=0
  if [ ! -e "$policy" ]; then
    own_policy=1
    trap '"${sudo[@]}" rm -f "$policy"' EXIT
    printf '#!/bin/sh\n# Left by install-deps.sh while it installs; removed afterwards.\nexit 101\n' |
      "${sudo[@]}" tee "$policy" >/dev/null
    "${sudo[@]}" chmod 755 "$policy"
  fi
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
  # Nor are they started at the next boot.
  for p in "${missing[@]}"; do
    service=${tool_services[$p]:-}
    [ -n "$service" ] || continue
    echo "disabling the $service service that $p installed (the benchmark runs its own)"
    if command -v systemctl >/dev/null 2>&1; then
      now=()
      [ -d /run/systemd/system ] && now=(--now)
      "${sudo[@]}" systemctl disable "${now[@]}" --quiet "$service.service" ||
        echo "could not disable $service.service" >&2
    fi
    if [ -x "/etc/init.d/$service" ]; then
      "${sudo[@]}" update-rc.d "$service" disable >/dev/null 2>&1 || echo "could not disable /etc/init.d/$service" >&2
    fi
  done
  if ((own_policy)); then
    "${sudo[@]}" rm -f "$policy"
    trap - EXIT
  fi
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
