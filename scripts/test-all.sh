#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test stage (scripts/stages/*.sh in order).
# Ends with one line "all: N passed, N failed"; the exit code is nonzero when any stage failed.
set -uo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
wyvelle_need_packages scripts/deps/*.txt || exit 1

export WYVELLE_RESULTS=$(mktemp)
export WYVELLE_JOBS=${WYVELLE_JOBS:-$(nproc)}
failed_stages=()
for stage in scripts/stages/*.sh; do
    name=$(basename "$stage" .sh)
    echo "=== stage $name"
    start=$SECONDS
    if ! bash "$stage"; then
        failed_stages+=("$name")
        grep -q "^$name " "$WYVELLE_RESULTS" || wyvelle_record "$name" 0 1
    fi
    echo "=== stage $name took $((SECONDS - start)) s"
done

echo
echo "Stage results (passed, failed):"
cat "$WYVELLE_RESULTS"
passed=$(awk '{s+=$2} END {print s+0}' "$WYVELLE_RESULTS")
failed=$(awk '{s+=$3} END {print s+0}' "$WYVELLE_RESULTS")
rm -f "$WYVELLE_RESULTS"
[ ${#failed_stages[@]} -gt 0 ] && echo "failed stages: ${failed_stages[*]}"
echo "all: $passed passed, $failed failed"
[ ${#failed_stages[@]} -eq 0 ] && [ "$failed" -eq 0 ]
