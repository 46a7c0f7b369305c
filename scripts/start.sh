#!/usr/bin/env bash
# Installs what is missing, builds, and starts the program in the current directory
# (corvid.db and 配置.env live there). Options are passed on: bash scripts/start.sh -port 3005
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" "$root/build"
exec "$root/build/corvidpaint" "$@"
