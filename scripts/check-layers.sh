#!/usr/bin/env bash
# Fails when a file of src/ includes a header of a folder that is not below its own, or when
# src/ has a folder that has no place in the layers. The order is the one CMakeLists.txt links:
#   core <- protocol, config, store, genapi, image <- engine <- web <- app
#   core <- web/access <- web
# A layer inside another's folder (web/access) is its own: its files and the includes of its
# headers belong to it, not to the folder around it.
# Usage: scripts/check-layers.sh [src folder]   (default: the src/ of this checkout)
set -euo pipefail
src=${1:-"$(cd "$(dirname "$0")/.." && pwd)/src"}

# Each folder, then the folders it may include besides itself.
layers='
core
protocol core
config core
store core
genapi core
image core
engine core protocol config store genapi image
web/access core
web core protocol config store genapi image engine web/access
app core protocol config store genapi image engine web web/access
'

status=0
for dir in "$src"/*/; do
  folder=$(basename "$dir")
  if ! grep -qE "^$folder( |$)" <<<"$layers"; then
    echo "$src/$folder: a folder that has no place in the layers" >&2
    status=1
  fi
done

# file:line:#include "folder/..." (or <folder/...>) for every include of a folder's header.
# The folders' parent is on every library's include path, so <engine/...> reaches the same file
# as "engine/..."; other <...> headers (<boost/...>) are the system's and not checked.
{ grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*("[^"/]+/|<[^>/]+/)' "$src" || true; } |
  awk -v src="$src/" -v layers="$layers" '
    BEGIN {
      n = split(layers, rows, "\n")
      for (i = 1; i <= n; i++) {
        k = split(rows[i], names, " ")
        if (k > 0) folders[names[1]] = 1
        for (j = 2; j <= k; j++) below[names[1], names[j]] = 1
      }
      bad = 0
    }
    # The layer a path below src/ belongs to: the longest layer it lies in, else its first
    # folder (which may be no layer at all).
    function layer_of(relative,    name, best) {
      best = ""
      for (name in folders)
        if (index(relative, name "/") == 1 && length(name) > length(best))
          best = name
      if (best == "") {
        best = relative
        sub(/\/.*/, "", best)
      }
      return best
    }
    {
      path = substr($0, 1, index($0, ":") - 1)
      folder = layer_of(substr(path, length(src) + 1))
      target = $0
      sub(/^[^"<]*["<]/, "", target)
      sub(/["> \t].*/, "", target)
      target = layer_of(target)
      angled = $0 ~ /include[[:space:]]*</
      if (angled && !(target in folders))
        next
      if (target != folder && !((folder, target) in below)) {
        line = $0
        sub(/:[[:space:]]*#.*/, "", line)
        print line ": " folder " includes " target ", which is not below it" > "/dev/stderr"
        bad = 1
      }
    }
    END { exit bad }' || status=1
exit $status
