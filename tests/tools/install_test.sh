#!/usr/bin/env bash
# `make install` of the phpize build installs the command-line tools beside
# the extension; each installed tool runs and explains itself with --help.
# Where libcurl and libmicrohttpd are (scripts/setup.sh installs them) that
# is all four tools with ombrix-report --clickhouse and ombrix-ship
# --metrics-listen, the same as the CMake build's, whose install over it
# replaces no tool by a different one; an install that does is named.
# Run after scripts/build.sh (in its build directory, OMBRIX_BUILD_DIR, by
# default the repository root).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "${OMBRIX_BUILD_DIR:-$root}"
stage=$(mktemp -d /tmp/ombrix-install-test-XXXXXX)
trap 'rm -rf "$stage" "$stage.cmake" "$stage.cmake.log" "$stage.cm-stage"' EXIT
bindir=$(sed -n 's/^OMBRIX_TOOLS_BINDIR = //p' Makefile)
tools=$(sed -n 's/^OMBRIX_BUILT_TOOLS = //p' Makefile)
if [ -z "$bindir" ] || [ -z "$tools" ]; then echo "FAIL: Makefile has no tool rules"; exit 1; fi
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
# What this machine's libraries should give, asked of pkg-config rather
# than of configure (scripts/setup.sh installs them all on the host).
expect_tools="ombrix-collect ombrix-control ombrix-report"
expect_lines=("build=phpize" "ombrix-collect" "ombrix-report")
has_lib() { pkg-config --exists "$1" 2> /dev/null; }
if has_lib libcurl; then
    expect_tools="$expect_tools ombrix-ship"
    expect_lines=("build=phpize" "ombrix-collect" "ombrix-report --clickhouse" "ombrix-ship")
    if has_lib libmicrohttpd; then expect_lines[3]="ombrix-ship --metrics-listen"; fi
fi
for t in $expect_tools; do
    grep -qw "$t" <<<"$tools" || { echo "FAIL: $t missing from the installed tools"; fail=1; }
done
prefix=$(dirname "$bindir")
features=$stage$prefix/share/ombrix/tools.features
recorded() { # every line is in tools.features, or it says which is not
    local line
    for line in "$@"; do
        grep -qx -- "$line" "$features" || { echo "FAIL: tools.features has no line '$line'"; fail=1; }
    done
}
recorded "${expect_lines[@]}"
if has_lib libcurl; then
    "$stage$bindir/ombrix-report" --help | grep -q -- '--clickhouse' ||
        { echo "FAIL: ombrix-report installed without --clickhouse"; fail=1; }
    if has_lib libmicrohttpd; then
        ! "$stage$bindir/ombrix-ship" --help | grep -q 'not in this build' ||
            { echo "FAIL: ombrix-ship installed without --metrics-listen"; fail=1; }
    fi
    grep -qx "ExecStart=$bindir/ombrix-ship .*" "$stage$prefix/lib/systemd/system/ombrix-ship.service" ||
        { echo "FAIL: the shipper's unit is not installed or names another ombrix-ship"; fail=1; }
    [ -f "$stage$prefix/share/ombrix/ombrix-ship.default" ] || { echo "FAIL: ombrix-ship.default not installed"; fail=1; }
fi
# The CMake build's install over it: the same tools, byte for byte the same
# help, and no warning.
if command -v cmake > /dev/null; then
    cm=$stage.cmake
    { cmake -S "$root" -B "$cm" -DCMAKE_INSTALL_PREFIX="$prefix" -DOMBRIX_EXTENSION=OFF &&
      cmake --build "$cm" -j"$(nproc)" --target ombrix-collect ombrix-control ombrix-report ombrix-ship &&
      DESTDIR=$stage.cm-stage cmake --install "$cm"; } > "$cm.log" 2>&1 ||
        { tail -n 30 "$cm.log"; rm -rf "$cm" "$cm.log" "$stage.cm-stage"; exit 1; }
    for t in $tools; do
        cmp -s <("$stage$bindir/$t" --help 2>&1) <("$stage.cm-stage$bindir/$t" --help 2>&1) ||
            { echo "FAIL: $t of the CMake build answers --help differently"; fail=1; }
    done
    DESTDIR=$stage cmake --install "$cm" > "$cm.log" 2>&1 || { cat "$cm.log"; fail=1; }
    ! grep -q WARNING "$cm.log" || { echo "FAIL: the CMake install over the phpize one warns:"; cat "$cm.log"; fail=1; }
    recorded build=cmake "${expect_lines[@]:1}"
    rm -rf "$cm" "$cm.log" "$stage.cm-stage"
fi
# A tool built with other features is named when it replaces one: here an
# ombrix-report without --clickhouse over one with it, and the other way.
for case in "--clickhouse|" "|--clickhouse"; do
    had=${case%|*} has=${case#*|}
    bash "$root/scripts/tools-features.sh" "$features" before "ombrix-report ombrix-collect" \
        "${had:+ombrix-report $had}" 2> /dev/null
    out=$(bash "$root/scripts/tools-features.sh" "$features" other "ombrix-report ombrix-collect" \
        "${has:+ombrix-report $has}" 2>&1)
    grep -q "WARNING: ombrix-report replaced by one built with other features.*(before build) had '${had:-none}'.*(other build) has '${has:-none}'" <<<"$out" ||
        { echo "FAIL: replacing ombrix-report '${had:-none}' by '${has:-none}' is not named: $out"; fail=1; }
    ! grep -q "ombrix-collect" <<<"$out" || { echo "FAIL: a tool with the same features is named: $out"; fail=1; }
    recorded build=other "ombrix-report${has:+ $has}"
done
# The tools' directory can be chosen at install time too.
make install-tools INSTALL_ROOT="$stage" OMBRIX_TOOLS_BINDIR=/opt/ombrix/bin > /dev/null
[ -x "$stage/opt/ombrix/bin/ombrix-control" ] || { echo "FAIL: OMBRIX_TOOLS_BINDIR override"; fail=1; }
[ "$fail" = 0 ] && echo "install: $(wc -w <<<"$tools") tools installed into $bindir, each answers --help; the CMake install over them changes no feature"
# The same build where the report's libraries are missing.
bash "$root/tests/tools/build_without_report_libs.sh" || fail=1
# And the project's tests where the installed extension is enabled.
bash "$root/tests/tools/enabled_install_test.sh" || fail=1
exit "$fail"
