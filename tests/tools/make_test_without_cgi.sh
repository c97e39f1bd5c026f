#!/usr/bin/env bash
# `make test` on a machine without php-cgi: every test that runs php-cgi is
# skipped with the reason, none fails. Two runs of `make test` in the build
# (OMBRIX_BUILD_DIR, by default the repository root) over the .phpt suites:
# the first with a php-cgi that notes which tests start it, the second in a
# private mount namespace where every php-cgi of PATH and of PHP's own
# directory is hidden (an overlay with the names removed), with PATH and the
# environment of a user who never installed it. Needs root and overlay
# mounts in a new mount namespace; skips otherwise.
#   make_test_without_cgi.sh [test dirs...]   (default: the tests/ directory)
#   TEST_PHP_CGI_EXECUTABLE or PHP_CGI   the php-cgi of the first run (default: in PATH)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${OMBRIX_BUILD_DIR:-$root}" && pwd)
[ -f "$build/Makefile" ] || { echo "make_test_without_cgi: $build is not built (scripts/build.sh)" >&2; exit 2; }
dirs=("$@")
[ ${#dirs[@]} -gt 0 ] || dirs=("$root/tests")
for i in "${!dirs[@]}"; do dirs[i]=$(cd "${dirs[i]}" && pwd); done
php_exe=$(sed -n 's/^PHP_EXECUTABLE = //p' "$build/Makefile")
cgi=${TEST_PHP_CGI_EXECUTABLE:-${PHP_CGI:-$(command -v php-cgi || true)}}
if [ -z "$cgi" ] || [ ! -x "$cgi" ]; then
  echo "make_test_without_cgi: no php-cgi to compare with (set PHP_CGI)" >&2
  exit 2
fi

# The propagation of / cannot be changed inside a chroot (the PHP 8.4 root);
# there a new namespace is private already when every mount is.
ns=()
if [ "$(id -u)" = 0 ]; then
  if unshare --mount --propagation private true 2> /dev/null; then
    ns=(unshare --mount --propagation private)
  elif ! grep -q ' shared:' /proc/self/mountinfo && unshare --mount --propagation unchanged true 2> /dev/null; then
    ns=(unshare --mount --propagation unchanged)
  fi
fi
work=$(mktemp -d /tmp/ombrix-nocgi-XXXXXX)
trap 'rm -rf "$work"' EXIT
# shellcheck disable=SC2016
if [ ${#ns[@]} != 0 ] && ! "${ns[@]}" bash -c 'mkdir "$1/l" "$1/u" "$1/w" &&
     mount -t overlay overlay -o "lowerdir=$1/l,upperdir=$1/u,workdir=$1/w" "$1/l"' bash "$work" 2> /dev/null; then
  ns=()
fi
rm -rf "${work:?}"/*
if [ ${#ns[@]} = 0 ]; then
  echo "make test without php-cgi: skipped (needs root, a private mount namespace and overlay mounts)"
  exit 0
fi
TEST_PHP_ARGS="-j$(nproc)"
export NO_INTERACTION=1 TEST_PHP_ARGS
unset TEST_PHP_EXECUTABLE

# make test's output as "RESULT path [reason]" lines, one per test, each
# path absolute (run-tests.php names a test below the build directory, its
# working directory, by a relative path).
results() {
  tr '\r' '\n' < "$1" | sed 's/\x1b\[[0-9;]*m//g' |
    sed -nE 's/^(TEST [0-9]+\/[0-9]+ \[[^]]*\] *)?(PASS|FAIL|SKIP|BORK|LEAK|WARN|XFAIL) .* \[([^] ]+\.phpt)\]( reason: (.*))? *$/\2 \3 \5/p' |
    while read -r result t reason; do
      case "$t" in /*) ;; *) t=$build/$t ;; esac
      echo "$result $t $reason"
    done
}

# Run 1: which tests start php-cgi. The wrapper notes every script among
# the processes above it (run-tests.php runs tests/x/name.phpt as
# tests/x/name.php, which may start php-cgi through other processes); the
# ones below the test directories are the tests.
cat > "$work/php-cgi" <<EOF
#!/bin/sh
p=\$PPID
while [ "\$p" -gt 1 ]; do
  tr '\\0' '\\n' < /proc/\$p/cmdline 2> /dev/null | sed -n 's/\\.php\$/.phpt/p' >> "$work/started"
  p=\$(awk '{print \$4}' /proc/\$p/stat 2> /dev/null || echo 1)
done
exec "$cgi" "\$@"
EOF
chmod 755 "$work/php-cgi"
: > "$work/started"
(cd "$build" && TEST_PHP_CGI_EXECUTABLE=$work/php-cgi make test TESTS="${dirs[*]}") > "$work/with.log" 2>&1 || true
results "$work/with.log" > "$work/with.results"
[ -s "$work/with.results" ] || { echo "FAIL: make test ran no test"; tail -n 30 "$work/with.log"; exit 1; }
sort -u "$work/started" | while read -r t; do
  # only the tests themselves, each given by its path below the test dirs
  for d in "${dirs[@]}"; do case "$t" in "$d"/*) echo "$t"; break ;; esac; done
done > "$work/cgi-tests"
[ -s "$work/cgi-tests" ] || { echo "FAIL: no test started php-cgi (is the wrapper used?)"; exit 1; }

# Run 2: the same without any php-cgi. Every directory that holds a php-cgi*
# (PATH, PHP's own, the one given) gets an overlay in which those names are
# whiteouts, so they are absent as on a machine without the package.
hide=()
for d in $(tr ':' ' ' <<<"$PATH") "$(dirname "$php_exe")" "$(dirname "$(readlink -f "$cgi")")" /usr/bin /usr/local/bin; do
  [ -d "$d" ] || continue
  d=$(cd "$d" && pwd -P)
  compgen -G "$d/php-cgi*" > /dev/null || continue
  printf '%s\n' "${hide[@]}" | grep -qxF "$d" || hide+=("$d")
done
path=
for d in $(tr ':' ' ' <<<"$PATH"); do
  case "$d" in "$work" | "$work"/*) ;; *) path+=${path:+:}$d ;; esac
done
# shellcheck disable=SC2016
"${ns[@]}" env -u TEST_PHP_CGI_EXECUTABLE -u PHP_CGI PATH="$path" WORK="$work" BUILD="$build" \
  TESTS="${dirs[*]}" PHP_EXE="$php_exe" bash -c '
  set -euo pipefail
  n=0
  for d in "$@"; do
    n=$((n + 1))
    mkdir -p "$WORK/ovl$n/up" "$WORK/ovl$n/wk"
    for f in "$d"/php-cgi*; do mknod "$WORK/ovl$n/up/${f##*/}" c 0 0; done
    mount -t overlay overlay -o "lowerdir=$d,upperdir=$WORK/ovl$n/up,workdir=$WORK/ovl$n/wk" "$d"
  done
  # The machine now looks like one without php-cgi, or the run proves nothing.
  if command -v php-cgi > /dev/null || compgen -G "$(dirname "$PHP_EXE")/php-cgi*" > /dev/null ||
     [ -e /usr/bin/php-cgi ]; then
    echo "FAIL: php-cgi still visible: $(command -v php-cgi) $(ls "$(dirname "$PHP_EXE")"/php-cgi* 2> /dev/null)"
    exit 1
  fi
  cd "$BUILD" && make test TESTS="$TESTS"
' bash "${hide[@]}" > "$work/without.log" 2>&1 || true
grep -q "^FAIL: php-cgi still visible" "$work/without.log" && { grep "^FAIL" "$work/without.log"; exit 1; }
results "$work/without.log" > "$work/without.results"
[ -s "$work/without.results" ] || { echo "FAIL: make test without php-cgi ran no test"; tail -n 30 "$work/without.log"; exit 1; }

fail=0
while read -r result t reason; do
  case "$result" in
    PASS | SKIP | XFAIL) ;;
    *)
      grep -qF "$result $t " "$work/with.results" && also=" (and with php-cgi too)" || also=
      echo "FAIL: without php-cgi, $result $t $reason$also"
      fail=1
      ;;
  esac
done < "$work/without.results"
n=0
while read -r t; do
  n=$((n + 1))
  line=$(grep -F " $t " "$work/without.results" | head -n 1 || true)
  case "$line" in
    "SKIP $t php-cgi not available"*) ;;
    "") echo "FAIL: without php-cgi, $t did not run"; fail=1 ;;
    *) echo "FAIL: $t starts php-cgi, but without it: $line"; fail=1 ;;
  esac
done < "$work/cgi-tests"
[ "$fail" = 0 ] || { tail -n 5 "$work/without.log"; exit 1; }
echo "make test without php-cgi: the $n tests that run php-cgi are skipped with the reason, none fails"
