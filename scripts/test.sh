#!/usr/bin/env bash
# The test command. Runs every stage, in this order, each to its end whatever the others did:
#   install      what is missing of the program's and the tests' packages (install-deps.sh test)
#   build        the page, the executable, the tests and the benchmarks into build/
#   fuzz         the libFuzzer targets, 30 s each (CORVID_FUZZ_SECONDS)
#   asan+ubsan   the C++ and browser tests under AddressSanitizer + UndefinedBehaviorSanitizer
#   tsan         the engine, WebSocket and server tests under ThreadSanitizer
#   suite        the whole suite: C++ unit and integration tests, the load suite in its reduced
#                size, the page's unit and browser tests
#   debian-node  the page's unit tests again under Debian 12's own Node.js (debian-node.sh)
# and ends with one line per stage: passed, failed (with what failed, when the stage said), or
# skipped and why (a failed install or build skips the stages that need it). Exits 1 when any
# stage failed. CORVID_QUICK=1 skips the fuzz and sanitizer stages (for quick local runs; CI
# runs all).
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

stages=() outcomes=()
failed=0 blocker=""

record() {  # stage, outcome
  stages+=("$1")
  outcomes+=("$2")
  echo "== $1: $2"
}

# Runs a stage's command unless an earlier failure it depends on (blocker) stops it. A command
# may write one line to the file named by CORVID_STAGE_NOTE: why it skipped itself (it exits 77)
# or what failed, which the summary then shows, since a long run's log is often read from its
# end alone. The output is not piped: a process a test left behind holding it would keep a pipe
# open.
stage() {  # name, needs ("build" or "install"), command...
  local name=$1 needs=$2
  shift 2
  if [ -n "$blocker" ] && { [ "$needs" = build ] || [ "$blocker" = install ]; }; then
    record "$name" "skipped: the $blocker stage failed"
    return
  fi
  echo "== $name"
  local note started=$SECONDS status=0
  note=$(mktemp)
  CORVID_STAGE_NOTE=$note "$@" || status=$?
  local took="$((SECONDS - started)) s"
  if [ "$status" -eq 0 ]; then
    record "$name" "passed ($took)"
  elif [ "$status" -eq 77 ]; then
    record "$name" "skipped: $(cat "$note")"
  else
    local what
    what=$(tr '\n' ' ' <"$note" | sed 's/ *$//')
    record "$name" "FAILED (exit $status, $took)${what:+: $what}"
    failed=1
  fi
  rm -f "$note"
  return "$status"
}

quick_skip() {  # name
  record "$1" "skipped: CORVID_QUICK=1"
}

stage install install "$root/scripts/install-deps.sh" test || blocker=install
stage build install "$root/scripts/build.sh" "$root/build" || { [ -n "$blocker" ] || blocker=build; }
if [ "${CORVID_QUICK:-0}" != 1 ]; then
  stage fuzz build bash "$root/scripts/fuzz.sh" "${CORVID_FUZZ_SECONDS:-30}"
  stage asan+ubsan build bash "$root/scripts/sanitize.sh" address
  stage tsan build bash "$root/scripts/sanitize.sh" thread
else
  quick_skip fuzz
  quick_skip asan+ubsan
  quick_skip tsan
fi
stage suite build bash "$root/scripts/run-ctest.sh" "$root/build" --output-on-failure \
  -j "${CORVID_JOBS:-$(nproc)}" --timeout 600
stage debian-node install bash "$root/scripts/debian-node.sh"

echo
echo "== summary of the test command"
for i in "${!stages[@]}"; do
  printf '%-12s %s\n' "${stages[$i]}" "${outcomes[$i]}"
done
exit "$failed"
