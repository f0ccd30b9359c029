#!/usr/bin/env bash
# Runs the debug-channel test with Wine's debugstr channel on and checks what a debugger sees:
# between the test's markers, apart from the log's timestamp lines, exactly the three texts of a
# never-initialised decoder taking its first datagram, in this order.
set -uo pipefail
wine_run=$1
exe=$2
out=$(mktemp)
trap 'rm -f "$out"' EXIT
WINEDEBUG=-all,+debugstr "$wine_run" "$exe" --gtest_filter='DebugChannel.*' >"$out" 2>&1
rc=$?
if [ $rc -ne 0 ]; then
    cat "$out"
    echo "FAIL: the test program failed ($rc)"
    exit 1
fi
# Wine writes each text as: 0123:warn:debugstr:OutputDebugStringA "escaped text"
texts=$(sed -n -E 's/^[0-9a-f]+:[a-z]+:debugstr:OutputDebugStringA "(.*)"$/\1/p' "$out")
between=$(sed -n '/^wyvelle-test: begin$/,/^wyvelle-test: end$/p' <<<"$texts" | sed '1d;$d')
stamp='^[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}\\r\\n$'
messages=$(grep -Ev "$stamp" <<<"$between")
expected='CFecDecoder::CloseFecDec\r\r\n
CFecDecoder::InitFecDec\r\r\n
CFecDecoder::OnRecvFecData InitFecDec\r\r\n'
echo "debugger channel between the markers:"
sed 's/^/  /' <<<"$between"
if [ "$messages" != "$expected" ]; then
    echo "FAIL: expected, in order:"
    sed 's/^/  /' <<<"$expected"
    exit 1
fi
grep -Eq "$stamp" <<<"$(head -n 1 <<<"$between")" || { echo "FAIL: no timestamp line before the first text"; exit 1; }
echo "ok: three texts in order, after a timestamp line"
