#!/usr/bin/env bash
# Runs ctest in the build folder $1 with the further arguments. When tests fail, the names of
# those that failed are written on one line to the file CORVID_STAGE_NOTE names, if set (the
# test command's summary shows it), and the exit status is ctest's.
#   usage: run-ctest.sh BUILD [CTEST ARGUMENTS...]
set -uo pipefail
build=$1
shift
cd "$build" || exit 1
status=0
ctest "$@" || status=$?
list=Testing/Temporary/LastTestsFailed.log
if ((status != 0)) && [ -n "${CORVID_STAGE_NOTE:-}" ] && [ -s "$list" ]; then
  # Each line of the list is "number:name"; a long list is cut, its count kept.
  names=$(cut -d: -f2- "$list")
  count=$(wc -l <<<"$names")
  shown=$(head -n 8 <<<"$names" | paste -sd' ')
  ((count > 8)) && shown+=" and $((count - 8)) more"
  echo "$count failed: $shown" >"$CORVID_STAGE_NOTE"
fi
exit "$status"
