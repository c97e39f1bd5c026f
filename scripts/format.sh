#!/usr/bin/env bash
# Formats the C++ sources with the tree's .clang-format.
#   scripts/format.sh          rewrite every file that differs
#   scripts/format.sh --check  list the files that differ; exit 1 if any
# Files: every tracked *.cc and *.h under src tools tests bench fuzz, and
# php_ombrix.h; the generated src/engine/functions_arginfo.h is left as
# generated. CLANG_FORMAT names the binary (default: clang-format).
set -euo pipefail
cd "$(dirname "$0")/.."

check=0
case "${1:-}" in
--check) check=1 ;;
"") ;;
*)
    echo "usage: $0 [--check]" >&2
    exit 2
    ;;
esac

cf=${CLANG_FORMAT:-clang-format}
if ! command -v "$cf" >/dev/null 2>&1; then
    echo "format.sh: $cf not found (Debian package clang-format)" >&2
    exit 2
fi

mapfile -t files < <(git ls-files -- 'src/*.cc' 'src/*.h' 'tools/*.cc' 'tools/*.h' \
    'tests/*.cc' 'tests/*.h' 'bench/*.cc' 'bench/*.h' 'fuzz/*.cc' 'fuzz/*.h' php_ombrix.h |
    grep -v '^src/engine/functions_arginfo\.h$')

if [ "$check" = 0 ]; then
    printf '%s\0' "${files[@]}" | xargs -0 -n 16 -P "$(nproc)" "$cf" -i --style=file
    exit 0
fi

# One line per file that differs from its formatted self ($1 and $2 are the
# inner shell's arguments, not this one's).
# shellcheck disable=SC2016
one='"$1" --style=file "$2" | cmp -s - "$2" || echo "$2"'
differ=$(printf '%s\0' "${files[@]}" | xargs -0 -n 1 -P "$(nproc)" sh -c "$one" sh "$cf" | sort)
if [ -n "$differ" ]; then
    echo "format.sh: these files differ from .clang-format (run scripts/format.sh):" >&2
    while IFS= read -r f; do echo "  $f"; done <<<"$differ" >&2
    exit 1
fi
