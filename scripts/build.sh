#!/usr/bin/env bash
# Builds the page and the executable (and the tests) into build/ or the folder given as $1.
# CORVID_JOBS limits the parallel jobs (default: one per core).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build"}
shift || true
if [ -f "$root/web/package.json" ]; then
  (cd "$root/web" && npm run --silent build)
fi
generator=()
if [ ! -f "$build/CMakeCache.txt" ] && command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi
cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$build" -j "${CORVID_JOBS:-$(nproc)}"
