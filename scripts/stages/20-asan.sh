#!/usr/bin/env bash
# The whole unit suite once more, built with AddressSanitizer and UndefinedBehaviorSanitizer:
# any out-of-bounds access, use after free, leak or undefined operation fails its test. The
# compatibility suite's cases under reordering (label "reordering") are left to the ci build of
# stage 10: they run the same library paths as the others, many times over.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib.sh
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cmake --preset asan
cmake --build --preset asan -j "${WYVELLE_JOBS:-$(nproc)}"
wyvelle_ctest asan --preset asan -LE reordering -j "${WYVELLE_JOBS:-$(nproc)}"
