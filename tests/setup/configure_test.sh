#!/usr/bin/env bash
# Configures the project into fresh folders the way a machine without some packages would see
# it (CMAKE_DISABLE_FIND_PACKAGE_* hides an installed package), and checks what is built and
# what CMake says.   usage: configure_test.sh SOURCE_DIR
set -uo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '<!doctype html>' >"$work/page.html"
failures=0

fail() {
  echo "FAIL [$1]: $2"
  failures=$((failures + 1))
}

# configure NAME ARGS...: configures into $work/NAME; output in $work/NAME.out/.err, status in $status.
configure() {
  local name=$1
  shift
  # The file API's code model lists every target the configuration made.
  mkdir -p "$work/$name/.cmake/api/v1/query"
  touch "$work/$name/.cmake/api/v1/query/codemodel-v2"
  cmake -S "$source_dir" -B "$work/$name" "$@" >"$work/$name.out" 2>"$work/$name.err"
  status=$?
}

has_target() { compgen -G "$work/$1/.cmake/api/v1/reply/target-$2-*.json" >/dev/null; }

# Lines of standard error that mention leaving something out.
left_out_lines() { grep -c "left out" "$work/$1.err"; }

# Without GoogleTest: only the program, no tests, no benchmarks; one line says so.
configure no_gtest -DCORVID_PAGE_HTML="$work/page.html" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
if ((status != 0)); then
  fail no_gtest "configure failed: $(cat "$work/no_gtest.err")"
else
  [ "$(left_out_lines no_gtest)" = 1 ] || fail no_gtest "want one 'left out' line, got: $(cat "$work/no_gtest.err")"
  grep -q "GoogleTest not found: the tests and benchmarks are left out" "$work/no_gtest.err" ||
    fail no_gtest "the line does not name GoogleTest"
  has_target no_gtest corvidpaint || fail no_gtest "no corvidpaint target"
  has_target no_gtest app_tests && fail no_gtest "tests were configured"
  has_target no_gtest bench_startup && fail no_gtest "benchmarks were configured"
  [ -z "$(ctest --test-dir "$work/no_gtest" -N 2>/dev/null | grep -E '^ +Test +#')" ] ||
    fail no_gtest "tests are registered"
fi

# Without Google Benchmark: the tests but no benchmarks; one line says so.
configure no_bench -DCORVID_PAGE_HTML="$work/page.html" -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
if ((status != 0)); then
  fail no_bench "configure failed: $(cat "$work/no_bench.err")"
else
  [ "$(left_out_lines no_bench)" = 1 ] || fail no_bench "want one 'left out' line, got: $(cat "$work/no_bench.err")"
  grep -q "Google Benchmark not found: the benchmarks are left out" "$work/no_bench.err" ||
    fail no_bench "the line does not name Google Benchmark"
  has_target no_bench app_tests || fail no_bench "tests are missing"
  has_target no_bench bench_startup && fail no_bench "benchmarks were configured"
fi

# Everything present: tests and benchmarks, nothing said.
configure full -DCORVID_PAGE_HTML="$work/page.html"
if ((status != 0)); then
  fail full "configure failed: $(cat "$work/full.err")"
else
  [ "$(left_out_lines full)" = 0 ] || fail full "something was left out: $(cat "$work/full.err")"
  has_target full app_tests || fail full "tests are missing"
  has_target full bench_startup || fail full "benchmarks are missing"
fi

# A missing page document stops the configuration, naming commands that exist.
configure no_page -DCORVID_PAGE_HTML="$work/missing.html"
if ((status == 0)); then
  fail no_page "configured without the page document"
else
  message=$(tr -s ' \n' ' ' <"$work/no_page.err")
  [[ $message == *"bash scripts/install-deps.sh && bash scripts/build.sh"* ]] ||
    fail no_page "the message names no command: $message"
  for script in $(grep -oE 'scripts/[A-Za-z0-9_.-]+' <<<"$message" | sort -u); do
    [ -f "$source_dir/$script" ] || fail no_page "the message names $script, which does not exist"
  done
fi

if ((failures)); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "configure checks passed"
