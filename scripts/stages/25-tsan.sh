#!/usr/bin/env bash
# The threaded tests under ThreadSanitizer. Convention: every test that runs library code on
# more than one thread carries the CTest label "threads" (THREADED where tests/ registers it),
# and only those run here.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib.sh
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:report_signal_unsafe=1}
cmake --preset tsan
cmake --build --preset tsan -j "${WYVELLE_JOBS:-$(nproc)}"
wyvelle_ctest tsan --preset tsan -L threads --no-tests=error -j "${WYVELLE_JOBS:-$(nproc)}"
