#!/usr/bin/env bash
# Installs what building and running needs and is missing, builds the program alone (not the
# tests), and starts it in the current directory (corvid.db and 配置.env live there). Options
# are passed on: bash scripts/start.sh -port 3005
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
CORVID_TARGET=corvidpaint "$root/scripts/build.sh" "$root/build"
exec "$root/build/corvidpaint" "$@"
