#!/usr/bin/env bash
# install_consumer.sh <build dir> <consumer source> <scratch dir> <c++ compiler> [sanitizers]
#                     [emulator command]
# Installs the build tree into a scratch prefix, then builds and runs the consumer against it
# twice: with find_package(wyvelle) and with pkg-config. A cross build runs the consumer under its
# emulator (the command's words separated by '|').
set -euo pipefail
build=$1 src=$2 scratch=$3 cxx=$4 sanitize=${5:-}
IFS='|' read -r -a emulator <<<"${6:-}"
rm -rf "$scratch"
mkdir -p "$scratch"
prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" >"$scratch/install.log"

flags="-Wall -Wextra -Werror -pedantic"
[ -n "$sanitize" ] && flags="$flags -fsanitize=$sanitize"

# The installed tree holds the header, the library, the package config and the .pc file.
for f in include/wyvelle/wyvelle.h; do
    [ -f "$prefix/$f" ] || { echo "missing $f"; exit 1; }
done
ls "$prefix"/lib*/libwyvelle.so* >/dev/null
ls "$prefix"/lib*/cmake/wyvelle/wyvelleConfig.cmake >/dev/null
pcdir=$(dirname "$(ls "$prefix"/lib*/pkgconfig/wyvelle.pc)")

cmake -S "$src" -B "$scratch/cmake-build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_FLAGS="$flags" >"$scratch/configure.log"
cmake --build "$scratch/cmake-build" >"$scratch/build.log"
"${emulator[@]}" "$scratch/cmake-build/consumer"

libdir=$(PKG_CONFIG_PATH=$pcdir pkg-config --variable=libdir wyvelle)
# shellcheck disable=SC2046
"$cxx" -std=c++11 $flags "$src/consumer.cpp" -o "$scratch/consumer-pc" \
    $(PKG_CONFIG_PATH=$pcdir pkg-config --cflags --libs wyvelle) -Wl,-rpath,"$libdir"
"${emulator[@]}" "$scratch/consumer-pc"
echo "consumer built and ran against $prefix"
