#!/usr/bin/env bash
# The objects' client against the x64 Linux library and against Wyvelle.dll under Wine, in one
# go: the two programs take turns, each pinned to the same core, and each case's median over all
# their runs is printed with the ratio of the DLL's datagram rate to the x64 library's.
#
#   bench/objects/compare.sh [--core N] [--rounds R] [--so PATH] [--dll PATH] [CLIENT OPTIONS]
#
# The sys_ cases are the platform services alone, in ns per call.
# Needs build/release (objects_bench) and build/mingw (wyvelle_win_objects_bench.exe and its Wine
# prefix); --so and --dll name other builds of the libraries (the DLL must be named Wyvelle.dll).
# Client options (--repetitions, --seconds, --case) go to both programs.
set -euo pipefail
cd "$(dirname "$0")/../.."
core=0 rounds=2 so= dll=
client=()
while [ $# -gt 0 ]; do
    case $1 in
    --core) core=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --so) so=$2; shift 2 ;;
    --dll) dll=$2; shift 2 ;;
    *) client+=("$1"); shift ;;
    esac
done
linux=(taskset -c "$core" build/release/bench/objects/objects_bench)
[ -n "$so" ] && linux+=(--library "$so")
export WINEPREFIX=$PWD/build/mingw/wineprefix
windows=(taskset -c "$core" build/mingw/wine-run.sh build/mingw/bin/wyvelle_win_objects_bench.exe)
if [ -n "$dll" ]; then
    windows+=(--library "$(build/mingw/wine-run.sh winepath -w "$dll" 2>/dev/null)")
fi
out=$(mktemp)
trap 'rm -f "$out"' EXIT
for _ in $(seq "$rounds"); do
    "${linux[@]}" "${client[@]}" | sed -n 's/^sample /x64 /p' >>"$out"
    "${windows[@]}" "${client[@]}" | tr -d '\r' | sed -n 's/^sample /dll /p' >>"$out"
done
printf "%-14s %14s %14s %8s\n" case "x64 ns" "dll ns" "dll/x64"
awk '
    { ns[$1 " " $2] = ns[$1 " " $2] " " $3; cases[$2] = 1 }
    function median(list,    v, n, i, j, t) {
        n = split(list, v, " ")
        for (i = 1; i <= n; ++i) for (j = i + 1; j <= n; ++j) if (v[j] + 0 < v[i] + 0) { t = v[i]; v[i] = v[j]; v[j] = t }
        return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
    }
    END {
        for (c in cases) {
            a = median(ns["x64 " c]); b = median(ns["dll " c])
            printf "%-14s %14.1f %14.1f %8.2f\n", c, a, b, a / b
        }
    }' "$out" | sort
