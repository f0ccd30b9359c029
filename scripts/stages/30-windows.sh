#!/usr/bin/env bash
# The 32-bit Windows DLL: cross-built with mingw-w64 (warnings as errors), its export and import
# tables read back, and its test programs run under Wine. The Wine prefix is build/mingw/wineprefix;
# nothing is written to the user's home and no display is needed.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib.sh
cmake --preset mingw
cmake --build --preset mingw -j "${WYVELLE_JOBS:-$(nproc)}"

export WINEPREFIX=$PWD/build/mingw/wineprefix
# One wine server, with Wine's own service processes already running, for the whole run: each
# test program then starts in a fraction of a second. The services are started here with their
# output on /dev/null, so that no test's output pipe is held open by them. The stage ends the
# server itself, whatever the outcome.
stop_wine() { wineserver -k 2>/dev/null || true; }
trap stop_wine EXIT
build/mingw/wine-run.sh wineboot --init >/dev/null 2>&1 || true # creates the prefix if needed
wineserver -w
wineserver -p 30
build/mingw/wine-run.sh wineboot >/dev/null 2>&1 </dev/null
wyvelle_ctest windows --preset mingw -j "${WYVELLE_JOBS:-$(nproc)}"

# A short soak through the DLL, loaded by ordinal as an application does.
if build/mingw/wine-run.sh build/mingw/bin/wyvelle_win_soak.exe \
    --datagrams "${WYVELLE_WIN_SOAK_DATAGRAMS:-220000}" --threads "${WYVELLE_JOBS:-$(nproc)}"; then
    wyvelle_record windows-soak 1 0
else
    wyvelle_record windows-soak 0 1
    exit 1
fi

# The objects' client, the same program the Linux build makes, once through Wyvelle.dll: it checks
# that every case delivers its frames (bench/objects/compare.sh runs it against both builds).
if build/mingw/wine-run.sh build/mingw/bin/wyvelle_win_objects_bench.exe --repetitions 1 \
    --seconds 0.01; then
    wyvelle_record windows-objects 1 0
else
    wyvelle_record windows-objects 0 1
    exit 1
fi
