#!/usr/bin/env bash
# Layout: every tracked C and C++ file must already be as clang-format lays it out with the
# repository's .clang-format. Drift fails the stage, with each drifting line shown; `clang-format
# -i FILE` fixes the file. Counts as one check in the results, however many files there are.
set -uo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib.sh
files=$(git ls-files '*.cpp' '*.h' '*.c' | wc -l)
if [ "$files" -gt 0 ] && git ls-files -z '*.cpp' '*.h' '*.c' | xargs -0 clang-format --dry-run --Werror; then
    echo "format: $files files, no drift"
    wyvelle_record format 1 0
else
    echo "format: drift from .clang-format (or no files, or no clang-format)"
    wyvelle_record format 0 1
    exit 1
fi
