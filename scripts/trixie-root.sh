#!/usr/bin/env bash
# A Debian trixie root with PHP 8.4, in which the test run repeats every
# per-version step (scripts/test-php.sh) after the host's PHP 8.2.
#
#   scripts/trixie-root.sh ensure        make the root unless a current one is
#                                        cached; prints its path
#   scripts/trixie-root.sh run CMD...    run CMD as root inside it, in this
#                                        checkout's directory
#   scripts/trixie-root.sh packages      the packages the root gets
#
# The root is made with debootstrap from the mirror the host's own package
# sources name, and gets the per-version packages of scripts/setup.sh with
# php8.2-* read as php8.4-* (the core's tools are left out: its unit tests run
# once, on the host). It is cached under $OMBRIX_TRIXIE_CACHE (default
# /var/cache/ombrix) in a directory named by a hash of the steps that make it
# and that package list, so a change to either makes a new root; a root older than
# $OMBRIX_TRIXIE_MAX_AGE_DAYS (default 30) is made again to pick up updates.
# Roots of other keys are removed once no run has used them for a day.
#
# A run enters a private mount namespace, so nothing it mounts is visible
# outside it or outlives it: /proc, /dev, /dev/shm and the checkout (at the
# same path) are bound into the root. Installed services are kept from
# starting inside the root; the tests start their own servers. Needs root
# (or sudo), debootstrap, unshare and flock.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
self=$here/$(basename "$0")

if [ "$(id -u)" != 0 ]; then
  exec sudo --preserve-env bash "$self" "$@"
fi

cache=${OMBRIX_TRIXIE_CACHE:-/var/cache/ombrix}
max_age_days=${OMBRIX_TRIXIE_MAX_AGE_DAYS:-30}
suite=trixie

# Packages of the host list that only the core's own build and tests (run
# once, on the host) use, and host packages trixie does not have for PHP 8.4
# (tideways_xhprof; WordPress's theme and plugin packages): the suites that
# use those leave them out where they are missing.
core_only() {
  case "$1" in
    cmake | libgtest-dev | clang | libclang-rt-*-dev | debootstrap | jq | chromium) return 0 ;;
    php8.2-tideways | wordpress | wordpress-theme-* | wordpress-plugin-*) return 0 ;;
    clickhouse-server | clickhouse-client) return 0 ;;  # bookworm only; the shipping tests run on the host
    libmicrohttpd-dev | prometheus) return 0 ;;  # the shipping tool and its tests, on the host
  esac
  return 1
}

packages() {
  local p
  while read -r p; do
    [ -n "$p" ] || continue
    core_only "$p" && continue
    case "$p" in
      php8.2-*) echo "php8.4-${p#php8.2-}" ;;
      *) echo "$p" ;;
    esac
  done < <(bash "$here/setup.sh" --list)
}

# The host's Debian mirrors (main archive, security archive), from its
# deb822 sources or the classic list.
mirror() {  # main|security
  local want=$1 uri=""
  local files=(/etc/apt/sources.list.d/*.sources /etc/apt/sources.list /etc/apt/sources.list.d/*.list)
  local f
  for f in "${files[@]}"; do
    [ -f "$f" ] || continue
    uri=$(awk -v want="$want" '
      /^[[:space:]]*URIs:/ { for (i = 2; i <= NF; i++) print $i }
      /^[[:space:]]*deb[[:space:]]/ { for (i = 2; i <= NF; i++) if ($i ~ /:\/\//) { print $i; break } }
    ' "$f" | while read -r u; do
      case "$u" in
        *debian-security*) [ "$want" = security ] && echo "$u" ;;
        *) [ "$want" = main ] && echo "$u" ;;
      esac
    done | head -n 1)
    [ -z "$uri" ] || break
  done
  if [ -z "$uri" ]; then
    [ "$want" = main ] && uri=http://deb.debian.org/debian || uri=http://deb.debian.org/debian-security
  fi
  echo "${uri%/}"
}

# What the root is made from: the suite, the steps that make it and the
# package list.
key() {
  { echo "$suite"; declare -f build in_root mirror hosts_file; packages; } | sha256sum | cut -c1-16
}

root_dir() { echo "$cache/$suite-$(key)"; }

# Runs a command in a private mount namespace with the root's /proc, /dev
# and /dev/shm bound from the host (and, with bind_repo=1, the checkout).
in_root() {  # root bind_repo cmd...
  local root=$1 bind_repo=$2
  shift 2
  unshare --mount --propagation private -- bash -euo pipefail -c '
    root=$1 repo=$2 bind_repo=$3
    shift 3
    mount --bind /proc "$root/proc"
    mount --bind /dev "$root/dev"
    mount --bind /dev/shm "$root/dev/shm"
    if [ "$bind_repo" = 1 ]; then
      mkdir -p "$root$repo"
      mount --bind "$repo" "$root$repo"
    fi
    exec chroot "$root" "$@"
  ' in_root "$root" "$repo" "$bind_repo" "$@"
}

# localhost and the host name, which MariaDB's installer needs.
hosts_file() {  # root
  local name tmp
  name=$(hostname)
  tmp=$(mktemp "$1/etc/hosts.XXXXXX")
  printf '127.0.0.1\tlocalhost\n127.0.1.1\t%s\n::1\tlocalhost ip6-localhost ip6-loopback\n' \
    "$name" > "$tmp"
  chmod 644 "$tmp"
  mv -f "$tmp" "$1/etc/hosts"
}

build() {  # dir
  local dir=$1 main security
  main=$(mirror main)
  security=$(mirror security)
  rm -rf "$dir"
  mkdir -p "$dir"
  echo "trixie-root: debootstrap $suite from $main into $dir" >&2
  if ! debootstrap --variant=minbase "$suite" "$dir" "$main" > "$dir.log" 2>&1; then
    tail -n 40 "$dir.log" >&2
    return 1
  fi
  cat > "$dir/etc/apt/sources.list" <<EOF
deb $main $suite main
deb $main $suite-updates main
deb $security $suite-security main
EOF
  cp /etc/resolv.conf "$dir/etc/resolv.conf"
  hosts_file "$dir"
  # Services installed by the packages must not start inside the root.
  printf '#!/bin/sh\nexit 101\n' > "$dir/usr/sbin/policy-rc.d"
  chmod 755 "$dir/usr/sbin/policy-rc.d"
  local list
  list=$(packages | tr '\n' ' ')
  echo "trixie-root: installing $list" >&2
  # shellcheck disable=SC2086
  if ! in_root "$dir" 0 env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
      sh -ec "apt-get update -q; apt-get install -y -q --no-install-recommends $list; apt-get clean" \
      >> "$dir.log" 2>&1; then
    tail -n 40 "$dir.log" >&2
    return 1
  fi
  # As on the host, xdebug is loaded only by the tests that ask for it.
  in_root "$dir" 0 sh -c 'if php -m 2>/dev/null | grep -qi "^xdebug$"; then phpdismod xdebug; fi'
  rm -f "$dir.log"
}

fresh() {  # dir
  [ -f "$1/.ombrix-complete" ] &&
    [ -z "$(find "$1/.ombrix-complete" -mtime +"$max_age_days" 2>/dev/null)" ]
}

# Removes the roots of other keys that no run holds and none has used for a
# day (checkouts of other branches may need another root meanwhile).
prune() {  # keep
  local d
  for d in "$cache/$suite"-*; do
    [ -d "$d" ] || continue
    [ "$d" = "$1" ] && continue
    [ -n "$(find "$d.lock" -mmin +1440 2>/dev/null)" ] || [ ! -e "$d.lock" ] || continue
    # shellcheck disable=SC2094 # the lock file is only held open, never read
    (
      flock -xn 9 || exit 0
      rm -rf "$d" "$d.log"
      rm -f "$d.lock"
    ) 9>> "$d.lock"
  done
}

# Makes the root when it is missing or stale. Called with the root's lock
# held exclusively.
ensure_locked() {  # dir
  local dir=$1
  fresh "$dir" && return 0
  local started=$SECONDS
  if ! build "$dir.new"; then
    rm -rf "$dir.new"
    echo "trixie-root: making the root failed" >&2
    return 1
  fi
  rm -rf "$dir"
  mv "$dir.new" "$dir"
  date -u +%FT%TZ > "$dir/.ombrix-complete"
  echo "trixie-root: root made in $((SECONDS - started)) s" >&2
}

ensure() {
  local dir
  dir=$(root_dir)
  mkdir -p "$cache"
  # shellcheck disable=SC2094 # the lock file is only held open, never read
  (
    flock -x 9
    ensure_locked "$dir"
  ) 9>> "$dir.lock"
  prune "$dir"
  echo "$dir"
}

run() {
  [ $# -gt 0 ] || { echo "usage: $0 run CMD..." >&2; exit 2; }
  local dir
  dir=$(ensure)
  # Held shared for the whole run, so that no other run removes the root.
  exec 9>> "$dir.lock"
  flock -s 9
  touch "$dir.lock"
  fresh "$dir" || { echo "trixie-root: $dir vanished" >&2; exit 1; }
  hosts_file "$dir"
  local envs=() v
  while IFS='=' read -r v _; do
    case "$v" in OMBRIX_*) envs+=("$v=${!v}") ;; esac
  done < <(env)
  in_root "$dir" 1 env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LANG=C.UTF-8 TERM="${TERM:-dumb}" "${envs[@]}" \
    sh -c 'cd "$1" && shift && exec "$@"' sh "$repo" "$@"
}

# Sourced (scripts/bookworm-root.sh), it only defines the functions above.
[ "${BASH_SOURCE[0]}" = "$0" ] || return 0

case "${1:-}" in
  ensure) ensure ;;
  run) shift; run "$@" ;;
  packages) packages ;;
  *) echo "usage: $0 ensure | run CMD... | packages" >&2; exit 2 ;;
esac
