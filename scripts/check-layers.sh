#!/usr/bin/env bash
# Checks the layering of src/ by the includes each folder may use; exits 1
# on an include that crosses a layer the wrong way:
#   src/core      the engine-free core: no PHP header, nothing of the others
#   src/host      what the engine glue and the profiler both ask of PHP:
#                 nothing of src/engine, src/hooks, src/profiler
#   src/profiler  nothing of src/engine
set -euo pipefail
cd "$(dirname "$0")/.."
status=0
# folder, then an extended regular expression of the includes it may not use
rules=(
    'src/core' '#include *[<"](src/(engine|host|hooks|profiler)/|php[_.]|zend|Zend/|SAPI\.h|main/|ext/)'
    'src/host' '#include *"src/(engine|hooks|profiler)/'
    'src/profiler' '#include *"src/engine/'
)
for ((i = 0; i < ${#rules[@]}; i += 2)); do
    dir=${rules[i]}
    if hits=$(git ls-files -- "$dir/*.cc" "$dir/*.h" | xargs -r grep -nE "${rules[i + 1]}"); then
        echo "check-layers.sh: $dir includes what is above it:" >&2
        while IFS= read -r line; do echo "  $line"; done <<<"$hits" >&2
        status=1
    fi
done
[ "$status" = 1 ] || echo "check-layers.sh: src/core, src/host and src/profiler include nothing above them"
exit "$status"
