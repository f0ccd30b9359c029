#!/usr/bin/env bash
# The main job: builds the optimised tree and runs a stream through a lossy channel.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
wyvelle_need_packages scripts/deps/base.txt
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" >/dev/null
exec build/release/examples/lossy_stream "$@"
