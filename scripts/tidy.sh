#!/usr/bin/env bash
# Runs clang-tidy with the tree's .clang-tidy over every file of the compile
# database (the extension's engine files included, with PHP's flags), in
# parallel; exits 1 on a finding.
#   scripts/tidy.sh [BUILD_DIR]   default out/tidy (configured when missing)
# CLANG_TIDY names the binary (default: clang-tidy); OMBRIX_TIDY_JOBS the
# number of files checked at once (default: nproc).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${1:-out/tidy}
ct=${CLANG_TIDY:-clang-tidy}
jobs=${OMBRIX_TIDY_JOBS:-$(nproc)}
if ! command -v "$ct" >/dev/null 2>&1; then
    echo "tidy.sh: $ct not found (Debian package clang-tidy)" >&2
    exit 2
fi
if [ ! -f "$build/compile_commands.json" ]; then
    mkdir -p "$build"
    cmake -S . -B "$build" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >"$build.configure.log" 2>&1 ||
        { cat "$build.configure.log" >&2; exit 2; }
fi

mapfile -t files < <(python3 -c '
import json, sys
seen = sorted({e["file"] for e in json.load(open(sys.argv[1]))})
print("\n".join(seen))' "$build/compile_commands.json")
if [ "${#files[@]}" = 0 ]; then
    echo "tidy.sh: no files in $build/compile_commands.json" >&2
    exit 2
fi

filter="^$root/(src|tools|tests|bench|fuzz)/|^$root/php_ombrix\\.h\$"
out=$(mktemp)
trap 'rm -f "$out"' EXIT
status=0
printf '%s\0' "${files[@]}" |
    xargs -0 -n 4 -P "$jobs" "$ct" -p "$build" --quiet --header-filter="$filter" >"$out" 2>&1 || status=$?
if [ "$status" != 0 ] || grep -q 'warning:\|error:' "$out"; then
    grep -v '^[0-9]* warnings\? generated\.$\|^Suppressed [0-9]* warnings\|^Use -header-filter\|^$' "$out" >&2 || true
    echo "tidy.sh: findings above (${#files[@]} files checked)" >&2
    exit 1
fi
echo "tidy.sh: ${#files[@]} files, no finding"
