#!/usr/bin/env bash
# The unit suite built by clang with warnings as errors: clang's warnings differ from GCC's (it
# sees sign conversions that GCC's -Wconversion leaves to -Wsign-conversion). A debug build
# without benchmarks keeps it short: about 80 s on two cores, two thirds of it building. The
# compatibility suite's cases under reordering (label "reordering") cost most without
# optimisation; the ci build of stage 10 runs them.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib.sh
cmake --preset clang
cmake --build --preset clang -j "${WYVELLE_JOBS:-$(nproc)}"
wyvelle_ctest clang --preset clang -LE reordering -j "${WYVELLE_JOBS:-$(nproc)}"
