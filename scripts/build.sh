#!/usr/bin/env bash
# Builds the page and the executable (and the tests) into build/ or the folder given as $1;
# further arguments go to CMake's configuration. CORVID_JOBS limits the parallel jobs (default:
# one per core); CORVID_TARGET builds only that target (start.sh: corvidpaint).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build"}
shift || true
# The page is rebuilt only when a file of web/ is newer than the built document.
page="$root/web/dist/index.html"
if [ -f "$root/web/package.json" ]; then
  changed=$(find "$root/web" \( -path "$root/web/node_modules" -o -path "$root/web/dist" \
    -o -path "$root/web/test-results" \) -prune -o -type f -newer "$page" -print -quit 2>/dev/null || true)
  if [ ! -f "$page" ] || [ -n "$changed" ]; then
    (cd "$root/web" && npm run --silent build)
  fi
fi
generator=()
if [ ! -f "$build/CMakeCache.txt" ] && command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi
cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
targets=()
if [ -n "${CORVID_TARGET:-}" ]; then targets=(--target "$CORVID_TARGET"); fi
cmake --build "$build" -j "${CORVID_JOBS:-$(nproc)}" "${targets[@]}"
