#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (C++ unit and integration tests, the
# page's unit tests and its browser tests), ending with CTest's summary.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" "$root/build"
cd "$root/build"
ctest --output-on-failure -j "${CORVID_JOBS:-$(nproc)}" --timeout 600
