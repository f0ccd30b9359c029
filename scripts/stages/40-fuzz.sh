#!/usr/bin/env bash
# Each libFuzzer harness for a bounded time (WYVELLE_FUZZ_SECONDS, 60 by default), starting from
# its checked-in seed corpus. A crash, leak, timeout or broken property fails that harness; the
# input that did it is kept under build/fuzz/artifacts/.
set -uo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib.sh
seconds=${WYVELLE_FUZZ_SECONDS:-60}
cmake --preset fuzz -DWYVELLE_BUILD_TESTS=OFF || exit 1
# Only the harnesses: the rest of the suite runs under the sanitizers in the asan stage.
harnesses=$(for c in fuzz/corpus/*/; do basename "$c"; done)
# shellcheck disable=SC2086
cmake --build --preset fuzz -j "${WYVELLE_JOBS:-$(nproc)}" --target $harnesses || exit 1
artifacts=build/fuzz/artifacts
mkdir -p "$artifacts"
passed=0
failed=0
for corpus in fuzz/corpus/*/; do
    name=$(basename "$corpus")
    harness=build/fuzz/fuzz/$name
    if [ ! -x "$harness" ]; then
        echo "fuzz $name: harness not built"
        failed=$((failed + 1))
        continue
    fi
    extra=()
    # Long seed streams make slow executions; a prefix of each still reaches every path.
    [ "$name" = decoder_fuzz ] && extra=(-max_len=6000)
    work=$(mktemp -d)
    log=$(mktemp)
    if "$harness" "${extra[@]}" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$artifacts/$name-" "$work" "$corpus" >"$log" 2>&1; then
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
        echo "fuzz $name: ${runs:-?} executions in ${seconds} s, no finding"
        passed=$((passed + 1))
    else
        echo "fuzz $name: FAILED"
        tail -n 40 "$log"
        failed=$((failed + 1))
    fi
    rm -rf "$work" "$log"
done
wyvelle_record fuzz "$passed" "$failed"
[ "$failed" -eq 0 ]
