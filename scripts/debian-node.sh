#!/usr/bin/env bash
# Runs the page's unit tests (its type check and Vitest) a second time under the Node.js that
# Debian 12 itself installs, which is older than the one a development machine may carry: a
# page test that leans on something newer fails here. Any other command given runs in web/
# instead, e.g. `bash scripts/debian-node.sh node --version`.
#
# The Node.js runs in a minimal bookworm root (debootstrap --variant=minbase, then apt-get
# install nodejs inside it): Debian's node loads some of its built-in modules from
# /usr/share/nodejs, so an unpacked package alone does not run. The root is made once per
# machine in $CORVID_DEBIAN_ROOT (default /var/cache/corvidpaint/bookworm-node) and reused; it
# is built under a temporary name and renamed when complete, so an interrupted creation is
# never taken for a root. web/ is bind-mounted into it for the run, in a mount namespace of
# the run's own: the mounts are gone when the run ends, however it ends.
#
# Exit status: that of the command; 77 with one line saying why when the root cannot be made
# or entered (not root, no debootstrap, no unshare, no network on first creation), the line
# also written to the file CORVID_STAGE_NOTE names, if set.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
target=${CORVID_DEBIAN_ROOT:-/var/cache/corvidpaint/bookworm-node}
mirror=${CORVID_DEBIAN_MIRROR:-http://deb.debian.org/debian}

skip() {
  echo "debian-node: skipped: $*"
  [ -z "${CORVID_STAGE_NOTE:-}" ] || echo "$*" >"$CORVID_STAGE_NOTE"
  exit 77
}

[ "$(id -u)" -eq 0 ] || skip "making and entering the bookworm root needs root"
command -v debootstrap >/dev/null 2>&1 || skip "debootstrap is not installed (install-deps.sh test installs it)"
command -v unshare >/dev/null 2>&1 || skip "unshare is not available"
unshare -m true 2>/dev/null || skip "this machine does not allow a mount namespace (unshare -m)"

# Removes a directory that no mount reaches into (a bind mount of the same file system would
# otherwise be descended into and emptied).
remove_unmounted() {
  local dir=$1
  if awk -v d="$dir" '$2 == d || index($2, d "/") == 1 { found = 1 } END { exit !found }' /proc/self/mounts; then
    echo "debian-node: $dir still has mounts below it; leaving it" >&2
    return 1
  fi
  rm -rf --one-file-system "$dir"
}

create_root() {
  local parent tmp
  parent=$(dirname "$target")
  mkdir -p "$parent"
  exec 9>"$parent/.$(basename "$target").lock"
  flock 9
  [ -d "$target" ] && return 0  # made by another run meanwhile
  for stale in "$parent/.$(basename "$target").new."*; do
    [ -e "$stale" ] && remove_unmounted "$stale"
  done
  tmp=$(mktemp -d "$parent/.$(basename "$target").new.XXXXXX")
  echo "debian-node: making a bookworm root with Debian's nodejs in $target (once per machine)"
  local started=$SECONDS
  # debootstrap and apt mount /proc and the like inside the root: in a namespace of their own,
  # those mounts end with the creation, also when it is interrupted.
  if ! unshare -m --propagation private bash -euo pipefail -c '
    tmp=$1 mirror=$2
    debootstrap --variant=minbase bookworm "$tmp" "$mirror" >"$tmp.log" 2>&1
    printf "%s\n" "deb $mirror bookworm main" "deb $mirror bookworm-updates main" \
      "deb http://deb.debian.org/debian-security bookworm-security main" >"$tmp/etc/apt/sources.list"
    printf "127.0.0.1 localhost\n::1 localhost ip6-localhost ip6-loopback\n" >"$tmp/etc/hosts"
    mount -t proc proc "$tmp/proc"
    chroot "$tmp" apt-get update -qq >>"$tmp.log" 2>&1
    DEBIAN_FRONTEND=noninteractive chroot "$tmp" apt-get install -y -qq --no-install-recommends nodejs >>"$tmp.log" 2>&1
    chroot "$tmp" apt-get clean
    umount "$tmp/proc"
  ' create "$tmp" "$mirror"; then
    echo "debian-node: making the root failed; the last lines of $tmp.log:" >&2
    tail -n 15 "$tmp.log" >&2 || true
    remove_unmounted "$tmp" || true
    skip "the bookworm root could not be made (see above)"
  fi
  mv "$tmp.log" "$tmp/var/log/corvid-creation.log"
  mv -T "$tmp" "$target"
  echo "debian-node: root made in $((SECONDS - started)) s"
}

[ -d "$target" ] || create_root

command=("$@")
if ((${#command[@]} == 0)); then
  # What `npm run test:unit` runs, without npm (Debian's npm is not needed to run the tests).
  command=(sh -c 'node node_modules/vue-tsc/bin/vue-tsc.js --noEmit -p tsconfig.json && node node_modules/vitest/vitest.mjs run')
fi
[ -d "$root/web/node_modules" ] || skip "web/node_modules is missing (install-deps.sh test installs it)"

echo "debian-node: $(chroot "$target" node --version) from Debian 12 ($(basename "$target"))"
# The page's tests also read the case tables they share with the server's tests
# (tests/data/): that folder is mounted beside web/, read-only, as it stands in the checkout.
exec unshare -m --propagation private bash -euo pipefail -c '
  target=$1 web=$2 data=$3
  shift 3
  cleanup() { umount "$target/web" "$target/tests/data" "$target/proc" "$target/dev" 2>/dev/null || true; }
  trap cleanup EXIT
  mkdir -p "$target/web" "$target/tests/data"
  mount --bind "$web" "$target/web"
  mount --bind -o ro "$data" "$target/tests/data"
  mount -t proc proc "$target/proc"
  mount --bind /dev "$target/dev"
  chroot "$target" env -i PATH=/usr/bin:/bin HOME=/root TERM=dumb NO_COLOR=1 \
    sh -c "cd /web && exec \"\$@\"" run "$@"
' run "$target" "$root/web" "$root/tests/data" "${command[@]}"
