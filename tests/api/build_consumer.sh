#!/usr/bin/env bash
# build_consumer.sh <consumer source> <scratch dir> <c++ compiler> [prefix] [sanitizers]
#                    [emulator command]
# Builds the consumer against an installed Wyvelle and runs it, as a user's project would: with
# find_package(wyvelle) against the shared library and against the static one, and with
# pkg-config. Without a prefix (or with an empty one) it uses what the system has installed. A
# cross build runs the consumer under its emulator (the command's words separated by '|').
set -euo pipefail
src=$1 scratch=$2 cxx=$3 prefix=${4:-} sanitize=${5:-}
IFS='|' read -r -a emulator <<<"${6:-}"
mkdir -p "$scratch"
flags="-Wall -Wextra -Werror -pedantic"
[ -n "$sanitize" ] && flags="$flags -fsanitize=$sanitize"
prefix_args=()
pcdir=
if [ -n "$prefix" ]; then
    prefix_args=(-DCMAKE_PREFIX_PATH="$prefix")
    pcdir=$(dirname "$(ls "$prefix"/lib*/pkgconfig/wyvelle.pc "$prefix"/lib/*/pkgconfig/wyvelle.pc 2>/dev/null | head -n 1)")
fi

for kind in shared static; do
    static=OFF
    [ $kind = static ] && static=ON
    cmake -S "$src" -B "$scratch/cmake-$kind" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" \
        "${prefix_args[@]}" -DCMAKE_CXX_FLAGS="$flags" -DWYVELLE_CONSUMER_STATIC=$static \
        >"$scratch/configure-$kind.log"
    cmake --build "$scratch/cmake-$kind" >"$scratch/build-$kind.log"
    "${emulator[@]}" "$scratch/cmake-$kind/consumer"
done

export PKG_CONFIG_PATH=$pcdir
libdir=$(pkg-config --variable=libdir wyvelle)
# shellcheck disable=SC2046
"$cxx" -std=c++11 $flags "$src/consumer.cpp" -o "$scratch/consumer-pc" \
    $(pkg-config --cflags --libs wyvelle) -Wl,-rpath,"$libdir"
"${emulator[@]}" "$scratch/consumer-pc"
echo "consumer built and ran against ${prefix:-the system installation}"
