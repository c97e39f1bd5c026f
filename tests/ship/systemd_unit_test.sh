#!/usr/bin/env bash
# The systemd unit: systemd-analyze accepts it, with ExecStart pointing at
# the tool just built, and the command line it runs (with the example
# settings) is one the tool accepts.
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
grep -q "^ExecStart=/.*/bin/ombrix-ship --spool /var/lib/ombrix-ship \$OMBRIX_SHIP_ARGS$" "$unit" ||
  { echo "FAIL: ExecStart: $(grep ExecStart "$unit")"; exit 1; }
echo "ship_systemd_unit: ok"
