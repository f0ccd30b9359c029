#!/usr/bin/env bash
# The main job: builds the optimised command and runs `wyvelle sim`, which streams frames through
# the encoder, a lossy channel and the decoder and reports what FEC bought. Arguments go to wyvelle
# sim.
set -euo pipefail
here=$PWD
cd "$(dirname "$0")/.."
. scripts/lib.sh
wyvelle_need_packages scripts/deps/base.txt scripts/deps/cli.txt
cmake --preset release >/dev/null
cmake --build --preset release -j "${WYVELLE_JOBS:-$(nproc)}" --target wyvelle_cli >/dev/null
tool=$PWD/build/release/tools/wyvelle/wyvelle
# Files the run writes (a sweep's plot, --json-out) land where the caller stands.
cd "$here"
exec "$tool" sim "$@"
