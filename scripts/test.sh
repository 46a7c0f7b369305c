#!/usr/bin/env bash
# Installs what is missing of the program's and the tests' packages (install-deps.sh test),
# builds everything, and runs every test: the libFuzzer targets for 30 s each,
# the C++ tests under AddressSanitizer + UndefinedBehaviorSanitizer and (engine, WebSocket,
# server) under ThreadSanitizer, then the whole suite — C++ unit and integration tests, the
# load suite in its reduced size, the page's unit and browser tests — ending with CTest's
# summary. CORVID_QUICK=1 runs only the last stage (for quick local runs; CI runs all).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" test
"$root/scripts/build.sh" "$root/build"
if [ "${CORVID_QUICK:-0}" != 1 ]; then
  bash "$root/scripts/fuzz.sh" "${CORVID_FUZZ_SECONDS:-30}"
  bash "$root/scripts/sanitize.sh" all
fi
cd "$root/build"
ctest --output-on-failure -j "${CORVID_JOBS:-$(nproc)}" --timeout 600
