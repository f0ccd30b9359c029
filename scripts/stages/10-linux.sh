#!/usr/bin/env bash
# The normal Linux build with warnings as errors, and its unit tests.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib.sh
cmake --preset ci
cmake --build --preset ci -j "${WYVELLE_JOBS:-$(nproc)}"
wyvelle_ctest linux --preset ci -j "${WYVELLE_JOBS:-$(nproc)}"
