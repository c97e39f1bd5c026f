#!/usr/bin/env bash
# For test runs that load the extension under test themselves (-d
# extension=...): when PHP's own configuration loads ombrix already (after
# `make install` and `phpenmod ombrix`), writes into DIR a copy of the
# additional .ini files PHP reads, without the lines that load ombrix, and
# prints DIR, for PHP_INI_SCAN_DIR; the extension is then loaded once, also
# in the PHP processes the tests start. Prints nothing when PHP does not load
# ombrix by itself.
#   bash tests/support/php-ini.sh PHP DIR
set -euo pipefail
php=$1 dir=$2
loaded() { "$php" -m 2> /dev/null | grep -qx ombrix; }
loaded || exit 0
loads='^[[:space:]]*(zend_)?extension[[:space:]]*=[[:space:]]*["'\'']?([^"'\'';[:space:]]*/)?ombrix(\.so)?["'\'']?[[:space:]]*(;.*)?$'
rm -rf "$dir.new"
mkdir -p "$dir.new"
"$php" -r 'foreach (explode(",", (string)php_ini_scanned_files()) as $f) { if (trim($f) !== "") echo trim($f), "\n"; }' |
  while IFS= read -r f; do
    grep -Ev "$loads" "$f" > "$dir.new/$(basename "$f")" || true
  done
rm -rf "$dir"
mv "$dir.new" "$dir"
if PHP_INI_SCAN_DIR=$dir loaded; then
  echo "php-ini: $("$php" -r 'echo php_ini_loaded_file();') loads ombrix itself; the tests load the build under test, so take that line out of it" >&2
  exit 1
fi
echo "$dir"
