#!/usr/bin/env bash
# Builds the tests with AddressSanitizer + UndefinedBehaviorSanitizer and runs them all (the
# page's browser tests then drive the instrumented server), then builds with ThreadSanitizer
# and runs the engine, WebSocket and server tests. Any sanitizer report fails the test that
# printed it (the runtime aborts the process).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
which=${1:-all}

run_suite() {  # build dir, sanitizer, build targets ("" for all), ctest arguments...
  local build=$1 sanitizer=$2 targets=$3
  shift 3
  local generator=()
  [ -f "$build/CMakeCache.txt" ] || generator=(-G Ninja)
  cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCORVID_SANITIZE="$sanitizer" -DCORVID_BENCH=OFF >/dev/null
  local target_args=()
  for t in $targets; do target_args+=(--target "$t"); done
  cmake --build "$build" -j "${CORVID_JOBS:-$(nproc)}" "${target_args[@]}"
  bash "$root/scripts/run-ctest.sh" "$build" --output-on-failure -j "${CORVID_JOBS:-$(nproc)}" \
    --timeout 900 "$@"
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp"

if [ "$which" = all ] || [ "$which" = address ]; then
  run_suite "$root/build-asan" address,undefined ""
fi
if [ "$which" = all ] || [ "$which" = thread ]; then
  # Only what the selected tests run is built.
  run_suite "$root/build-tsan" thread "core_tests protocol_tests engine_tests web_tests integration_tests load_suite convergence_stress corvidpaint" \
    -L '^(core|protocol|engine|web|integration)$'
fi
