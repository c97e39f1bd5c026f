#!/usr/bin/env bash
# Regenerates src/engine/functions_arginfo.h from src/engine/functions.stub.php
# with the gen_stub.php of the installed PHP development files. A maintainer
# step, run after editing the stub; the generated header is committed and the
# build never regenerates it. gen_stub.php needs PHP-Parser, which it would
# download: here it gets Debian's php-parser package (apt-get install
# php-parser) instead, so nothing is fetched.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
config=${PHP_CONFIG:-php-config}
gen=${GEN_STUB:-$("$config" --extension-dir)/build/gen_stub.php}
[ -f "$gen" ] || gen=$("$config" --prefix)/lib/php/build/gen_stub.php
[ -f "$gen" ] || { echo "gen-arginfo: gen_stub.php not found (set GEN_STUB)" >&2; exit 1; }
parser=${PHP_PARSER_DIR:-/usr/share/php/PhpParser}
[ -d "$parser" ] || { echo "gen-arginfo: PHP-Parser not found at $parser (apt-get install php-parser)" >&2; exit 1; }
version=$(sed -n 's/^ *\$version = "\([0-9.]*\)";/\1/p' "$gen" | head -n1)
work=$(mktemp -d /tmp/ombrix-gen-stub-XXXXXX)
trap 'rm -rf "$work"' EXIT
cp "$gen" "$work/gen_stub.php"
mkdir -p "$work/PHP-Parser-$version/lib"
ln -s "$parser" "$work/PHP-Parser-$version/lib/PhpParser"
"${PHP:-php}" "$work/gen_stub.php" -f "$root/src/engine/functions.stub.php"
