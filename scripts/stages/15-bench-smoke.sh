#!/usr/bin/env bash
# A few seconds of the speed benchmarks from the ci build (stage 10 built them): every kernel's
# parity and recovery, the column codec and ISA-L must make the same bytes, and the engines must
# run. Figures printed here are only indicative; measure with the release preset.
set -uo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib.sh
cmake --preset ci >/dev/null || exit 1
cmake --build --preset ci -j "${WYVELLE_JOBS:-$(nproc)}" --target speed_bench engine_bench || exit 1
passed=0
failed=0
if build/ci/bench/speed/speed_bench --benchmark_min_time=0.002 \
    --benchmark_filter='(parity|recover)/.*/k(8_m4|32_m32|1_m32)'; then
    passed=$((passed + 1))
else
    failed=$((failed + 1))
fi
if build/ci/bench/speed/engine_bench --benchmark_min_time=0.01 --benchmark_filter='BM_Engines/.*loss:5'; then
    passed=$((passed + 1))
else
    failed=$((failed + 1))
fi
if cmake --build --preset ci -j "${WYVELLE_JOBS:-$(nproc)}" --target end_to_end_bench &&
    build/ci/bench/speed/end_to_end_bench --benchmark_min_time=0.01 \
        --benchmark_filter='BM_EndToEnd/.*loss:5'; then
    passed=$((passed + 1))
else
    failed=$((failed + 1))
fi
# The proxies against a socat relay pair, a fraction of a second a run: every datagram that
# arrives must be whole and in order (the rates need a quiet machine and the release build).
# The objects through the exported functions, the library loaded at run time.
if cmake --build --preset ci -j "${WYVELLE_JOBS:-$(nproc)}" --target objects_bench &&
    build/ci/bench/objects/objects_bench --repetitions 1 --seconds 0.01; then
    passed=$((passed + 1))
else
    failed=$((failed + 1))
fi
if cmake --build --preset ci -j "${WYVELLE_JOBS:-$(nproc)}" --target proxy_bench &&
    build/ci/bench/proxy/proxy_bench --seconds 0.3; then
    passed=$((passed + 1))
else
    failed=$((failed + 1))
fi
wyvelle_record bench-smoke "$passed" "$failed"
[ "$failed" -eq 0 ]
