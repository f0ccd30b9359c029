#!/usr/bin/env bash
# manpage.sh <help2man> <wyvelle> <sections.h2m> <out.1.gz>: the man page from the command's
# --help and --version, with every subcommand's --help as a section of its own, and the sections
# no help holds (description, examples, exit status, files) from sections.h2m.
set -euo pipefail
help2man=$1 tool=$2 sections=$3 out=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The subcommands as the command's own help lists them.
commands=$("$tool" --help | sed -n '/^Subcommands:/,$p' | awk 'NR > 1 && /^  [a-z]/ {print $1}')
[ -n "$commands" ] || { echo "manpage.sh: $tool --help lists no subcommand" >&2; exit 1; }
{
    echo '[COMMANDS]'
    for cmd in $commands; do
        echo ".SS \"wyvelle $cmd\""
        echo '.nf'
        # Backslashes and leading dots would read as roff requests.
        "$tool" "$cmd" --help | sed -e 's/\\/\\e/g' -e 's/^\([.'"'"']\)/\\\&\1/'
        echo '.fi'
    done
} >"$work/commands.h2m"
"$help2man" --no-info --no-discard-stderr --section 1 \
    --name "packet-level FEC over a lossy datagram link" \
    --include "$sections" --include "$work/commands.h2m" --output "$work/wyvelle.1" "$tool"
gzip -9 -n -c "$work/wyvelle.1" >"$out"
