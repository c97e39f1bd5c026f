#!/usr/bin/env bash
# `make install` of the phpize build installs the command-line tools beside
# the extension; each installed tool runs and explains itself with --help.
# Run after scripts/build.sh (in its build directory, OMBRIX_BUILD_DIR, by
# default the repository root).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "${OMBRIX_BUILD_DIR:-$root}"
stage=$(mktemp -d /tmp/ombrix-install-test-XXXXXX)
trap 'rm -rf "$stage"' EXIT
bindir=$(sed -n 's/^OMBRIX_TOOLS_BINDIR = //p' Makefile)
tools=$(sed -n 's/^OMBRIX_BUILT_TOOLS = //p' Makefile)
[ -n "$bindir" ] && [ -n "$tools" ] || { echo "FAIL: Makefile has no tool rules"; exit 1; }
make install INSTALL_ROOT="$stage" > "$stage.log" 2>&1 || { cat "$stage.log"; rm -f "$stage.log"; exit 1; }
rm -f "$stage.log"
fail=0
[ -f "$stage$(php-config --extension-dir)/ombrix.so" ] || { echo "FAIL: extension not installed"; fail=1; }
for t in $tools; do
    bin=$stage$bindir/$t
    if [ ! -x "$bin" ]; then
        echo "FAIL: $t not installed in $bindir"; fail=1; continue
    fi
    out=$("$bin" --help) || { echo "FAIL: $t --help exits non-zero"; fail=1; continue; }
    grep -q "^usage: $t" <<<"$out" || { echo "FAIL: $t --help has no usage line"; fail=1; }
done
for t in ombrix-collect ombrix-control ombrix-report; do
    grep -qw "$t" <<<"$tools" || { echo "FAIL: $t missing from the installed tools"; fail=1; }
done
# The tools' directory can be chosen at install time too.
make install-tools INSTALL_ROOT="$stage" OMBRIX_TOOLS_BINDIR=/opt/ombrix/bin > /dev/null
[ -x "$stage/opt/ombrix/bin/ombrix-control" ] || { echo "FAIL: OMBRIX_TOOLS_BINDIR override"; fail=1; }
[ "$fail" = 0 ] && echo "install: $(wc -w <<<"$tools") tools installed into $bindir, each answers --help"
# The same build where the report's libraries are missing.
bash "$root/tests/tools/build_without_report_libs.sh" || fail=1
# And the project's tests where the installed extension is enabled.
bash "$root/tests/tools/enabled_install_test.sh" || fail=1
exit "$fail"
