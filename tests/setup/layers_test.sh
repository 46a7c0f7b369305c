#!/usr/bin/env bash
# The layer check against small trees of its own: each case is one file of one folder with one
# include, and whether the check must pass or refuse it.   usage: layers_test.sh SCRIPT
set -uo pipefail
script=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# case NAME FOLDER INCLUDE-LINE pass|refuse
check_case() {
  local name=$1 folder=$2 line=$3 want=$4
  local tree="$work/$name/src"
  mkdir -p "$tree/core" "$tree/$folder"
  printf '#pragma once\n' >"$tree/core/task.hpp"
  printf '%s\nint f();\n' "$line" >"$tree/$folder/file.cpp"
  bash "$script" "$tree" >"$work/$name.out" 2>&1
  local status=$?
  if [ "$want" = pass ] && ((status != 0)); then
    echo "FAIL [$name]: refused: $(cat "$work/$name.out")"
    failures=$((failures + 1))
  elif [ "$want" = refuse ] && ((status == 0)); then
    echo "FAIL [$name]: passed"
    failures=$((failures + 1))
  fi
}

check_case own_folder store '#include "store/row_reader.hpp"' pass
check_case folder_below engine '#include "store/task_store.hpp"' pass
check_case floor_from_the_top app '#include <core/task.hpp>' pass
check_case system_header store '#include <boost/json/value.hpp>' pass
check_case library_header genapi '#include <webp/decode.h>' pass
check_case no_folder web '#include <string>' pass
check_case upward store '#include "engine/task_registry.hpp"' refuse
check_case upward_angled store '#include <engine/task_registry.hpp>' refuse
check_case upward_spaced genapi '  #  include   "web/responses.hpp"' refuse
check_case sideways protocol '#include "config/runtime_config.hpp"' refuse
check_case image_on_core_only image '#include "store/task_store.hpp"' refuse
check_case client_without_images genapi '#include "image/decoded_image.hpp"' refuse
check_case engine_over_images engine '#include "image/image_conversion.hpp"' pass
check_case unknown_folder store '#include "support/temp_dir.hpp"' refuse
check_case parent_path store '#include "../engine/app_state.hpp"' refuse
check_case folder_without_a_layer tools '#include "core/task.hpp"' refuse
# web/access is a layer of its own inside web's folder, on core only.
check_case inner_layer_from_around web '#include "web/access/access_gate.hpp"' pass
check_case inner_layer_own web/access '#include "web/access/session_tokens.hpp"' pass
check_case inner_layer_floor web/access '#include <core/guarded.hpp>' pass
check_case inner_layer_upward web/access '#include "web/responses.hpp"' refuse
check_case inner_layer_sideways web/access '#include "engine/app_state.hpp"' refuse

if ((failures)); then
  echo "$failures case(s) failed"
  exit 1
fi
echo "all cases passed"
