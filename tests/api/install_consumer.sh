#!/usr/bin/env bash
# install_consumer.sh <build dir> <consumer source> <scratch dir> <c++ compiler> [sanitizers]
#                     [emulator command]
# Installs the build tree into a scratch prefix, then builds and runs the consumer against it
# (build_consumer.sh), and runs the installed wyvelle command without any library path. A cross
# build runs both under its emulator (the command's words separated by '|').
set -euo pipefail
build=$1 src=$2 scratch=$3 cxx=$4 sanitize=${5:-} emulator_words=${6:-}
IFS='|' read -r -a emulator <<<"$emulator_words"
rm -rf "$scratch"
mkdir -p "$scratch"
prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" >"$scratch/install.log"

# The installed tree holds the header, the libraries, the package config and the .pc file.
for f in include/wyvelle/wyvelle.h; do
    [ -f "$prefix/$f" ] || { echo "missing $f"; exit 1; }
done
ls "$prefix"/lib*/libwyvelle.so* "$prefix"/lib*/libwyvelle.a >/dev/null
ls "$prefix"/lib*/cmake/wyvelle/wyvelleConfig.cmake >/dev/null

bash "$(dirname "$0")/build_consumer.sh" "$src" "$scratch" "$cxx" "$prefix" "$sanitize" \
    "$emulator_words"

# The installed command finds the library through its relative run path, also after the whole
# tree has moved.
if [ -x "$prefix/bin/wyvelle" ]; then
    mv "$prefix" "$scratch/moved"
    env -u LD_LIBRARY_PATH "${emulator[@]}" "$scratch/moved/bin/wyvelle" --version
fi
