#!/usr/bin/env bash
# A short soak: a million datagrams over every shape, through loss bursts, reordering, repeats,
# truncation, garbage and (for the hostile shapes) damage. WYVELLE_SOAK_DATAGRAMS sets the length.
set -uo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib.sh
cmake --preset ci >/dev/null || exit 1
cmake --build --preset ci -j "${WYVELLE_JOBS:-$(nproc)}" --target wyvelle_soak || exit 1
if build/ci/tests/soak/wyvelle_soak --datagrams "${WYVELLE_SOAK_DATAGRAMS:-1100000}" \
    --threads "${WYVELLE_JOBS:-$(nproc)}"; then
    wyvelle_record soak 1 0
else
    wyvelle_record soak 0 1
    exit 1
fi
