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
# The services enabled at boot (systemd's wanted units).
enabled_units() {
  find /etc/systemd/system -path '*.wants/*' -printf '%f\n' 2>/dev/null | sort -u
}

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
  before=$(enabled_units)
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
  # Nor are they started at the next boot: what the install enabled is stopped and disabled.
  for unit in $(comm -13 <(echo "$before") <(enabled_units)); do
    echo "disabling $unit, which the install enabled"
    if [ -d /run/systemd/system ]; then
      "${sudo[@]}" systemctl disable --now "$unit" || echo "could not stop and disable $unit" >&2
    else
      "${sudo[@]}" deb-systemd-helper disable "$unit" || echo "could not disable $unit" >&2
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
