#!/usr/bin/env bash
# The engine tests (tests/fec), the object and API tests (tests/sender, tests/receiver, tests/api)
# and the soak once per region kernel this machine runs, each run with WYVELLE_GF_KERNEL naming
# the kernel, so that every codec of the process uses it: the reference kernel (the column codec)
# as well. Reuses the ci build of stage 10; the soak is kept short (WYVELLE_SOAK_DATAGRAMS, 100,000
# datagrams by default per kernel). Stage 10 and the soak stage run the same programs with the
# automatic choice.
set -uo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib.sh
jobs=${WYVELLE_JOBS:-$(nproc)}
cmake --preset ci >/dev/null || exit 1
cmake --build --preset ci -j "$jobs" || exit 1

# The kernels are those the parameterised kernel tests were instantiated for on this machine.
kernels=$(build/ci/tests/rs/rs_kernel_tests --gtest_list_tests --gtest_filter='Kernels/RsRowsKernel.*' |
    sed -n 's|^ *EncodeRowsEqualsColumnEncode/\([a-z0-9]*\).*|\1|p')
if [ -z "$kernels" ]; then
    echo "no kernels listed by rs_kernel_tests"
    wyvelle_record kernels 0 1
    exit 1
fi
echo "kernels: $(echo $kernels)"

rc=0
for kernel in $kernels; do
    export WYVELLE_GF_KERNEL=$kernel
    for dir in fec sender receiver api; do
        echo "=== $kernel: tests/$dir"
        wyvelle_ctest "kernels-$kernel-$dir" --test-dir "build/ci/tests/$dir" -j "$jobs" \
            --output-on-failure --no-tests=error || rc=1
    done
    echo "=== $kernel: soak"
    if build/ci/tests/soak/wyvelle_soak --datagrams "${WYVELLE_SOAK_DATAGRAMS:-100000}" \
        --threads "$jobs"; then
        wyvelle_record "kernels-$kernel-soak" 1 0
    else
        wyvelle_record "kernels-$kernel-soak" 0 1
        rc=1
    fi
done
exit $rc
