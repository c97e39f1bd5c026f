#!/usr/bin/env bash
# A Debian bookworm root in which a test runs commands as they would run on
# a fresh server, without touching this machine's own /etc, services or
# ports (tests/tools/install_readme.sh).
#
#   scripts/bookworm-root.sh ensure PKG...          make the root with PKG...
#                                                   unless a current one is
#                                                   cached; prints its path
#   scripts/bookworm-root.sh run PKG... -- CMD...   run CMD as root in a
#                                                   throwaway copy of it
#
# The root is made as scripts/trixie-root.sh makes its own (debootstrap from
# the host's mirror, services kept from starting while packages install),
# with the packages given, and cached the same way under
# $OMBRIX_BOOKWORM_CACHE (default /var/cache/ombrix), keyed by the suite, the
# steps that make it and the package list.
#
# A run never changes the cached root: CMD sees a copy-on-write copy of it
# (overlayfs, the changes in a temporary directory removed afterwards) in
# private mount, PID and network namespaces. Its network is a loopback of
# its own, so servers started inside listen on their usual ports without
# meeting this machine's, and every process it starts ends with it. /proc
# and /dev/shm are its own, /dev is bound from the host and the checkout is
# bound read-only at its own path. Needs root, debootstrap, unshare, flock
# and overlayfs.
set -euo pipefail
# The functions that make, cache and prune the root (build, ensure, ...).
# shellcheck source=SCRIPTDIR/trixie-root.sh
source "$(cd "$(dirname "$0")" && pwd)/trixie-root.sh"
# Read by those functions (and repo set by them).
# shellcheck disable=SC2034
suite=bookworm
# shellcheck disable=SC2034
cache=${OMBRIX_BOOKWORM_CACHE:-/var/cache/ombrix}
# shellcheck disable=SC2034
max_age_days=${OMBRIX_BOOKWORM_MAX_AGE_DAYS:-30}
# Every root gets iproute2, which brings its own loopback up.
root_packages=(iproute2)

packages() {
  printf '%s\n' "${root_packages[@]}" | sort -u
}

# Runs CMD in a copy-on-write copy of the root DIR.
run_copy() {  # dir cmd...
  local dir=$1
  shift
  local work
  work=$(mktemp -d /tmp/ombrix-bookworm-run-XXXXXX)
  mkdir "$work/upper" "$work/work" "$work/merged"
  local rc=0
  unshare --mount --pid --net --fork --propagation private -- bash -euo pipefail -c '
    dir=$1 work=$2 repo=$3
    shift 3
    m=$work/merged
    mount -t overlay overlay -o "lowerdir=$dir,upperdir=$work/upper,workdir=$work/work" "$m"
    mount -t proc proc "$m/proc"
    mount --bind /dev "$m/dev"
    mount -t tmpfs -o mode=1777 tmpfs "$m/dev/shm"
    mkdir -p "$m$repo"
    mount --bind "$repo" "$m$repo"
    mount -o remount,bind,ro "$m$repo"
    chroot "$m" ip link set lo up
    exec chroot "$m" env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
      HOME=/root LANG=C.UTF-8 TERM=dumb "$@"
  ' run_copy "$dir" "$work" "$repo" "$@" || rc=$?
  rm -rf "$work"
  return "$rc"
}

run() {
  local dir
  dir=$(ensure)
  # Held shared for the whole run, so that no other run removes the root.
  exec 9>> "$dir.lock"
  flock -s 9
  touch "$dir.lock"
  fresh "$dir" || { echo "bookworm-root: $dir vanished" >&2; exit 1; }
  hosts_file "$dir"
  run_copy "$dir" "$@"
}

usage() { echo "usage: $0 ensure PKG... | run PKG... -- CMD..." >&2; exit 2; }

cmd=${1:-}
[ $# -gt 0 ] && shift
case "$cmd" in
  ensure)
    root_packages+=("$@")
    ensure
    ;;
  run)
    while [ $# -gt 0 ] && [ "$1" != -- ]; do
      root_packages+=("$1")
      shift
    done
    [ $# -gt 1 ] || usage
    shift
    run "$@"
    ;;
  *) usage ;;
esac
