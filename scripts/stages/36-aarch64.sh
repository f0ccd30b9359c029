#!/usr/bin/env bash
# The ARM64 cross build (warnings as errors) with Debian's cross compiler, and its whole unit
# suite under qemu-user: the NEON region kernel, chosen at run time, beside the scalar and the
# reference ones, with every kernel test and differential test run once per kernel. Then a short
# run of the speed benchmark under the emulator: every kernel must make the column codec's bytes,
# and it prints each kernel's rate relative to the scalar one (under emulation only such ratios
# mean anything; absolute rates do not).
set -uo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib.sh
jobs=${WYVELLE_JOBS:-$(nproc)}
cmake --preset aarch64 || exit 1
cmake --build --preset aarch64 -j "$jobs" || exit 1
rc=0
wyvelle_ctest aarch64 --preset aarch64 -j "$jobs" || rc=1

# The emulator the toolchain file found (qemu-aarch64 or qemu-aarch64-static), as CTest runs it.
qemu=$(sed -n 's/^WYVELLE_QEMU:FILEPATH=//p' build/aarch64/CMakeCache.txt)
emulator=("${qemu:-qemu-aarch64}" -L /usr/aarch64-linux-gnu -E LD_LIBRARY_PATH=/usr/aarch64-linux-gnu/lib)
if "${emulator[@]}" build/aarch64/bench/speed/speed_bench --benchmark_min_time=0.02 \
    --benchmark_filter='(parity|recover)/(scalar|neon)/k(8_m4|32_m32)'; then
    wyvelle_record aarch64-bench 1 0
else
    wyvelle_record aarch64-bench 0 1
    rc=1
fi
exit $rc
