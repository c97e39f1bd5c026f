#!/usr/bin/env bash
# Records which ombrix tools an install put into a directory and with which
# optional features, and warns when it replaced a tool that was built with
# other features. Both builds run it at install time (the phpize build's
# `make install-tools`, `cmake --install`), so that neither replaces the
# other's tools with different ones unnoticed.
#   scripts/tools-features.sh FILE BUILD "TOOL..." "TOOL --feature,..."
# FILE is PREFIX/share/ombrix/tools.features; one line per tool: the tool's
# name, then its features (e.g. "ombrix-report --clickhouse"). Lines of
# tools this install did not make are kept.
set -euo pipefail
file=$1 build=$2 tools=$3 features=$4

features_of() { # the features of tool $1 in this build, space-separated
  local IFS=, entry out=()
  for entry in $features; do
    [ "${entry%% *}" != "$1" ] || out+=("${entry#* }")
  done
  IFS=' '
  printf '%s' "${out[*]}"
}

declare -A before=()
old_build=
if [ -f "$file" ]; then
  while read -r name rest; do
    case $name in
      '#'*|'') ;;
      build=*) old_build=${name#build=} ;;
      *) before[$name]=$rest ;;
    esac
  done < "$file"
fi

declare -A after=()
for name in "${!before[@]}"; do after[$name]=${before[$name]}; done
for t in $tools; do
  now=$(features_of "$t")
  if [ -n "${before[$t]+set}" ] && [ "${before[$t]}" != "$now" ]; then
    echo "WARNING: $t replaced by one built with other features:" \
      "the one there (${old_build:-another} build) had '${before[$t]:-none}', this one (${build} build) has '${now:-none}'" >&2
  fi
  after[$t]=$now
done

mkdir -p "$(dirname "$file")"
tmp=$(mktemp "$file.XXXXXX")
{
  echo "# The ombrix tools installed beside this directory and their optional features."
  echo "build=$build"
  for name in $(printf '%s\n' "${!after[@]}" | sort); do
    echo "$name${after[$name]:+ ${after[$name]}}"
  done
} > "$tmp"
chmod 644 "$tmp"
mv -f "$tmp" "$file"
