#!/usr/bin/env bash
# The test command's stage handling, against stand-in stage scripts: every stage runs whatever
# the others did, a failed install or build skips what needs it, a stage that skips itself says
# why, a failed stage says what failed (the tests ctest lists as failed, or a stage's own note),
# and the exit status is 1 when any stage failed.   usage: test_command_test.sh SCRIPT
set -uo pipefail
script=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

mkdir -p "$work/scripts" "$work/build" "$work/bin"
cp "$script" "$work/scripts/test.sh"
cp "$(dirname "$script")/run-ctest.sh" "$work/scripts/"
# Each stand-in exits with the status its variable gives (default 0) and notes that it ran.
# A failing one writes the note its NOTE_ variable gives, if any.
for name in install-deps build fuzz sanitize; do
  var="${name//-/_}"
  printf '#!/bin/bash\necho "%s $*" >>"$RAN"\n[ -z "${NOTE_%s:-}" ] || echo "$NOTE_%s" >"$CORVID_STAGE_NOTE"\nexit "${STATUS_%s:-0}"\n' \
    "$name" "$var" "$var" "$var" >"$work/scripts/$name.sh"
done
# The stand-in ctest lists the tests FAILED_TESTS names (space-separated) as ctest does.
cat >"$work/bin/ctest" <<'EOF'
#!/bin/bash
echo ctest >>"$RAN"
mkdir -p Testing/Temporary
rm -f Testing/Temporary/LastTestsFailed.log
n=0
for t in ${FAILED_TESTS:-}; do n=$((n + 1)); echo "$n:$t" >>Testing/Temporary/LastTestsFailed.log; done
exit "${STATUS_ctest:-0}"
EOF
cat >"$work/scripts/debian-node.sh" <<'EOF'
#!/bin/bash
echo debian-node >>"$RAN"
if [ -n "${NODE_SKIP:-}" ]; then echo "$NODE_SKIP" >"$CORVID_STAGE_NOTE"; exit 77; fi
exit "${STATUS_debian_node:-0}"
EOF
chmod +x "$work"/scripts/*.sh "$work/bin/ctest"

# case NAME EXPECTED-STATUS "EXPECTED SUMMARY (stage outcome, one per line, times left out)" VAR=VALUE...
check_case() {
  local name=$1 want_status=$2 want=$3
  shift 3
  : >"$work/ran"
  env "$@" RAN="$work/ran" PATH="$work/bin:$PATH" bash "$work/scripts/test.sh" >"$work/$name.out" 2>&1
  local status=$?
  local got
  got=$(sed -n '/^== summary of the test command$/,$p' "$work/$name.out" | tail -n +2 |
    sed -E 's/ +/ /; s/ \([0-9]+ s\)$//; s/, [0-9]+ s\)/)/')
  if [ "$status" != "$want_status" ] || [ "$got" != "$want" ]; then
    echo "FAIL [$name]: exit $status (want $want_status), summary:"
    echo "$got"
    echo "-- wanted:"
    echo "$want"
    failures=$((failures + 1))
  fi
}

all_passed="install passed
build passed
fuzz passed
asan+ubsan passed
tsan passed
suite passed
debian-node passed"
check_case all_pass 0 "$all_passed"

check_case sanitizer_failure_runs_the_rest 1 "install passed
build passed
fuzz passed
asan+ubsan FAILED (exit 1)
tsan FAILED (exit 1)
suite FAILED (exit 8)
debian-node passed" STATUS_sanitize=1 STATUS_ctest=8
grep -qx ctest "$work/ran" || { echo "FAIL [sanitizer_failure_runs_the_rest]: the suite did not run"; failures=$((failures + 1)); }

check_case build_failure 1 "install passed
build FAILED (exit 2)
fuzz skipped: the build stage failed
asan+ubsan skipped: the build stage failed
tsan skipped: the build stage failed
suite skipped: the build stage failed
debian-node passed" STATUS_build=2
if [ "$(cat "$work/ran")" != "$(printf 'install-deps test\nbuild %s\ndebian-node' "$work/build")" ]; then
  echo "FAIL [build_failure]: ran $(tr '\n' ',' <"$work/ran")"
  failures=$((failures + 1))
fi

check_case install_failure 1 "install FAILED (exit 100)
build skipped: the install stage failed
fuzz skipped: the install stage failed
asan+ubsan skipped: the install stage failed
tsan skipped: the install stage failed
suite skipped: the install stage failed
debian-node skipped: the install stage failed" STATUS_install_deps=100

check_case node_step_skips_itself 0 "install passed
build passed
fuzz skipped: CORVID_QUICK=1
asan+ubsan skipped: CORVID_QUICK=1
tsan skipped: CORVID_QUICK=1
suite passed
debian-node skipped: debootstrap is not installed" CORVID_QUICK=1 NODE_SKIP="debootstrap is not installed"

check_case failures_say_what_failed 1 "install passed
build passed
fuzz FAILED (exit 1): fuzz_base64: ==1==ERROR: AddressSanitizer: heap-buffer-overflow
asan+ubsan FAILED (exit 1): sanitizer stand-in
tsan FAILED (exit 1): sanitizer stand-in
suite FAILED (exit 8): 2 failed: A.One B.Two
debian-node passed" STATUS_fuzz=1 NOTE_fuzz="fuzz_base64: ==1==ERROR: AddressSanitizer: heap-buffer-overflow" \
  STATUS_sanitize=1 NOTE_sanitize="sanitizer stand-in" STATUS_ctest=8 FAILED_TESTS="A.One B.Two"

# A long list of failed tests is cut after eight names, its count kept.
check_case many_failed_tests_are_cut 1 "${all_passed%suite passed*}suite FAILED (exit 8): 10 failed: T1 T2 T3 T4 T5 T6 T7 T8 and 2 more
debian-node passed" STATUS_ctest=8 FAILED_TESTS="T1 T2 T3 T4 T5 T6 T7 T8 T9 T10"

check_case node_step_failure 1 "${all_passed%passed}FAILED (exit 1)" STATUS_debian_node=1

((failures == 0)) && echo "all cases passed"
exit $((failures > 0))
