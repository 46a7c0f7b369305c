#!/usr/bin/env bash
# Builds the libFuzzer targets (clang 16, AddressSanitizer + UndefinedBehaviorSanitizer) and
# runs each for the given number of seconds (default 30) on a working copy of its seed corpus
# in tests/fuzz/corpus/. Crashes, leaks, timeouts and out-of-memory inputs fail the run; the
# input is kept in build-fuzz/artifacts/ (CORVID_FUZZ_BUILD names another build directory).
# The targets that failed, each with its finding's first line, are also written on one line to
# the file CORVID_STAGE_NOTE names, if set.
#   bash scripts/fuzz.sh 600            all targets, ten minutes each
#   bash scripts/fuzz.sh 60 base64      one target
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-30}
shift || true
targets=("$@")
if ((${#targets[@]} == 0)); then
  targets=(client_message config_file command_line base64 image_conversion http_request json_string)
fi
build="${CORVID_FUZZ_BUILD:-$root/build-fuzz}"
generator=()
[ -f "$build/CMakeCache.txt" ] || generator=(-G Ninja)
# The fuzz targets do not link the page; without a built page a stand-in lets CMake configure.
page=("-DCORVID_PAGE_HTML=$root/web/dist/index.html")
if [ ! -f "$root/web/dist/index.html" ]; then
  mkdir -p "$build"
  printf '<!doctype html>' >"$build/stand-in-page.html"
  page=("-DCORVID_PAGE_HTML=$build/stand-in-page.html")
fi
cmake -S "$root" -B "$build" "${generator[@]}" "${page[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DCORVID_FUZZ=ON -DCORVID_TESTS=OFF -DCORVID_BENCH=OFF \
  -DCORVID_SANITIZE=fuzzer-no-link,address,undefined >/dev/null
names=()
for t in "${targets[@]}"; do names+=("fuzz_$t"); done
jobs=$(nproc)
((jobs > 6)) && jobs=6
cmake --build "$build" -j "$jobs" --target "${names[@]}"

mkdir -p "$build/artifacts"
failures=()  # one entry per failed target: its name and its finding
for t in "${targets[@]}"; do
  # The target runs in a scratch directory (the server target rewrites 配置.env there) and
  # grows its corpus in a copy, never in the seeds.
  work=$(mktemp -d)
  mkdir "$work/corpus"
  seeds="$root/tests/fuzz/corpus/$t"
  options=(-timeout=25 -rss_limit_mb=3072)
  if [ "$t" = image_conversion ]; then
    # A few hundred bytes of arithmetic-coded JPEG or lossless WebP can legally describe an
    # image just under the 512 MiB pixel limit (say 12800x12800 RGB). Converting it is correct
    # and takes about 10 s and 2.7 GB under the sanitizers (pixels, the encoder's ARGB copy
    # and its match tables), so this target gets more time and memory per input than the
    # others; a single allocation above 2 GB still fails it.
    options=(-timeout=90 -rss_limit_mb=4096)
  fi
  dictionary=()
  [ -f "$root/tests/fuzz/$t.dict" ] && dictionary=(-dict="$root/tests/fuzz/$t.dict")
  echo "== fuzz_$t for ${seconds}s"
  if ! (cd "$work" && "$build/tests/fuzz/fuzz_$t" -max_total_time="$seconds" "${options[@]}" \
      "${dictionary[@]}" -malloc_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$build/artifacts/$t-" "$work/corpus" "$seeds" >"$build/fuzz_$t.log" 2>&1); then
    echo "fuzz_$t FAILED (log: $build/fuzz_$t.log)"
    tail -n 40 "$build/fuzz_$t.log"
    # The finding's first line (a sanitizer's report, libFuzzer's timeout or memory alarm, or
    # the target's own check) names the failure in the test command's summary.
    finding=$(grep -m1 -E 'ERROR: |^ALARM|out-of-memory|fuzz: |deadly signal' "$build/fuzz_$t.log" |
      cut -c1-160 || true)
    failures+=("fuzz_$t: ${finding:-see its log}")
  else
    grep -E '^stat::number_of_executed_units' "$build/fuzz_$t.log" || true
  fi
  rm -rf "$work"
done
((${#failures[@]} == 0)) && exit 0
if [ -n "${CORVID_STAGE_NOTE:-}" ]; then
  note=$(printf '%s; ' "${failures[@]}")
  echo "${note%; }" >"$CORVID_STAGE_NOTE"
fi
exit 1
