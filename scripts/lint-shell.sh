#!/usr/bin/env bash
# Runs shellcheck (all severities, style included; the tree's .shellcheckrc
# says what is left out and why) on every tracked shell script under
# scripts/, tests/ and bench/: each *.sh, and each other file whose first
# line names sh or bash. Exits 1 on a finding.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v shellcheck >/dev/null 2>&1; then
    echo "lint-shell.sh: shellcheck not found (Debian package shellcheck)" >&2
    exit 2
fi
files=()
while IFS= read -r f; do
    [ -f "$f" ] || continue
    case $f in
    *.sh) files+=("$f") ;;
    *) if head -n 1 "$f" | grep -qE '^#!.*[/ ](ba)?sh( |$)'; then files+=("$f"); fi ;;
    esac
done < <(git ls-files -- scripts tests bench)
if ! shellcheck -f gcc "${files[@]}"; then
    echo "lint-shell.sh: findings above (${#files[@]} scripts checked)" >&2
    exit 1
fi
echo "lint-shell.sh: ${#files[@]} scripts, no finding"
