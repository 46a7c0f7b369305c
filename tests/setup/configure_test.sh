#!/usr/bin/env bash
# Configures the project into fresh folders and checks what CMake says.   usage: configure_test.sh SOURCE_DIR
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
  cmake -S "$source_dir" -B "$work/$name" "$@" >"$work/$name.out" 2>"$work/$name.err"
  status=$?
}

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
