#!/usr/bin/env bash
# The systemd unit: systemd-analyze accepts it, with ExecStart pointing at
# the tool just built, and the command line it runs (with the example
# settings) is one the tool accepts. It runs as its own user, with the
# spool a run by hand gets too (the tool's default), and the example
# settings name the trace and password files that README.md's install
# section makes. (tests/tools/install_readme.sh runs the unit for real.)
#   systemd_unit_test.sh UNIT OMBRIX_SHIP
set -euo pipefail
unit=$1 ship=$2
root=$(cd "$(dirname "$0")/../.." && pwd)
if ! command -v systemd-analyze > /dev/null; then
  echo "ship_systemd_unit: skipped (no systemd-analyze)"
  exit 0
fi
work=$(mktemp -d /tmp/ombrix-unit-XXXXXX)
trap 'rm -rf "$work"' EXIT
# Verify a copy whose ExecStart is the built tool (the unit names the
# installed one, which need not exist yet).
sed "s|^ExecStart=[^ ]*|ExecStart=$ship|" "$unit" > "$work/ombrix-ship.service"
out=$(systemd-analyze verify "$work/ombrix-ship.service" 2>&1 | grep -v -e 'EnvironmentFile' -e '/etc/default/ombrix-ship' || true)
if [ -n "$out" ]; then
  echo "FAIL: systemd-analyze: $out"
  exit 1
fi
# The example settings make a command line the tool takes (--help after
# them only stops it before it starts shipping).
# shellcheck disable=SC1091
source "$root/tools/ship/systemd/ombrix-ship.default"
args=$(sed -n 's/^ExecStart=[^ ]* //p' "$unit" | sed "s|\$OMBRIX_SHIP_ARGS|$OMBRIX_SHIP_ARGS|")
# shellcheck disable=SC2086
"$ship" $args --help > /dev/null || { echo "FAIL: ombrix-ship refuses: $args"; exit 1; }
fail=0
# The spool of the unit is the tool's default: a run by hand ships on from
# the same place instead of shipping everything again.
default_spool=$("$ship" --help | sed -n 's/.*--spool DIR .*(default \([^)]*\)).*/\1/p')
[ -n "$default_spool" ] || { echo "FAIL: ombrix-ship --help names no default spool"; exit 1; }
grep -q "^ExecStart=/.*/bin/ombrix-ship --spool $default_spool \$OMBRIX_SHIP_ARGS$" "$unit" ||
  { echo "FAIL: ExecStart is not the tool with its default spool $default_spool: $(grep ExecStart "$unit")"; fail=1; }
grep -qx 'User=ombrix-ship' "$unit" && grep -qx 'Group=ombrix-ship' "$unit" ||
  { echo "FAIL: the unit does not run as ombrix-ship:ombrix-ship"; fail=1; }
# The files the example settings name are those the install section makes
# (created with their owner and mode: install ... /dev/null FILE).
section=$(awk '/^## / { s = ($0 == "## Install on a Debian or Ubuntu server") } s' "$root/README.md")
for opt in --file --password-file; do
  path=$(sed -n "s/.*$opt \([^ \"]*\).*/\1/p" <<< "$OMBRIX_SHIP_ARGS")
  [ -n "$path" ] || { echo "FAIL: the example settings have no $opt"; fail=1; continue; }
  grep -qE "^install .* /dev/null $path\$" <<< "$section" ||
    { echo "FAIL: the example's $opt $path is not made by README.md's install section"; fail=1; }
done
grep -qx "ombrix.output_path = $(sed -n 's/.*--file \([^ "]*\).*/\1/p' <<< "$OMBRIX_SHIP_ARGS")" <<< "$section" ||
  { echo "FAIL: the example's --file is not the install section's ombrix.output_path"; fail=1; }
[ "$fail" = 0 ] && echo "ship_systemd_unit: ok"
exit "$fail"
