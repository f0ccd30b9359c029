#!/usr/bin/env bash
# Real applications through encode and decode over loopback: socat sends a file datagram by
# datagram (one 1,300-byte line each) into encode, decode hands the repaired stream to another
# socat that writes what arrives. Each datagram is a numbered line, so diff tells exactly which
# arrived: what came out must be the input less some lines, each whole and in its place, and the
# lines missing must be the ones decode counts as lost for good. The same run through a plain
# relay that loses the same share, without FEC, is the comparison.
set -uo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib.sh
cmake --preset ci >/dev/null || exit 1
cmake --build --preset ci -j "${WYVELLE_JOBS:-$(nproc)}" --target wyvelle_cli udp_lossy_relay ||
    exit 1
wyvelle=build/ci/tools/wyvelle/wyvelle
relay=build/ci/tests/tools/udp_lossy_relay
dir=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
    rm -rf "$dir"
}
trap cleanup EXIT

records=2000
seed=${WYVELLE_SEED:-55}
# 8 digits of line number and 1,291 characters of base64: 1,300 bytes with the newline.
head -c $((records * 1291 * 3 / 4)) /dev/urandom | base64 -w 1291 |
    awk '{ printf "%08d%s\n", NR - 1, $0 }' >"$dir/in.txt"

passed=0
failed=0
check() { # check <what> <command...>
    wyvelle_check proxy "$@"
}

# A free UDP port on 127.0.0.1 for the receiving socat.
free_port() { wyvelle_free_udp_port; }
wait_file() {
    for _ in $(seq 200); do [ -s "$1" ] && return 0; sleep 0.02; done
    return 1
}
json_field() { # json_field FILE NAME: a number from the statistics
    sed -n "s/^ *\"$2\": \([0-9.e+-]*\),\?$/\1/p" "$1"
}

# run <name> <middle: fec K M | plain>: leaves $dir/<name>.out and the middle's statistics.
run() {
    local name=$1 kind=$2 port first
    port=$(free_port)
    # 32 MiB forced receive buffer (SO_RCVBUFFORCE is option 33 of level 1): a blast of 2.6 MB
    # must not overflow the application's own socket.
    timeout 30 socat -u -T 2 \
        "UDP4-RECV:$port,bind=127.0.0.1,setsockopt-listen=1:33:x00000002" \
        "OPEN:$dir/$name.out,creat,trunc" &
    local receiver=$!
    local middle=()
    if [ "$kind" = fec ]; then
        # A generous bound at decode: on a small machine four busy processes share two cores.
        "$wyvelle" decode --listen 127.0.0.1:0 --to "127.0.0.1:$port" --latency-ms 200 \
            --port-file "$dir/$name.dport" --stats-json "$dir/$name.decode.json" \
            2>"$dir/$name.decode.log" &
        middle+=($!)
        wait_file "$dir/$name.dport" || return 1
        "$wyvelle" encode --listen 127.0.0.1:0 --to "127.0.0.1:$(cat "$dir/$name.dport")" \
            -k "$3" -m "$4" --drop 0.05 --seed "$seed" --port-file "$dir/$name.eport" \
            --stats-json "$dir/$name.encode.json" 2>"$dir/$name.encode.log" &
        middle+=($!)
        wait_file "$dir/$name.eport" || return 1
        first=$(cat "$dir/$name.eport")
    else
        "$relay" --listen 127.0.0.1:0 --to "127.0.0.1:$port" --drop 0.05 --seed "$seed" \
            --port-file "$dir/$name.rport" >"$dir/$name.relay.log" &
        middle+=($!)
        wait_file "$dir/$name.rport" || return 1
        first=$(cat "$dir/$name.rport")
    fi
    pids+=("$receiver" "${middle[@]}")
    socat -u -b 1300 "OPEN:$dir/in.txt" "UDP4-SENDTO:127.0.0.1:$first"
    wait "$receiver"
    # encode first, so that decode has had everything; each prints its final statistics.
    for p in "${middle[@]}"; do
        kill -TERM "$p"
        wait "$p"
        echo "exit $?" >>"$dir/$name.exits"
    done
    cat "$dir/$name".*.log 2>/dev/null
}

# Lines of the input missing from the output, and lines of the output that are not the input's
# next ones (foreign, repeated, out of order or cut): only the first may be nonzero.
missing() { diff "$dir/in.txt" "$dir/$1.out" | grep -c '^<'; }
foreign() { diff "$dir/in.txt" "$dir/$1.out" | grep -c '^>'; }
# Missing lines before the last that arrived: decode learns of a loss only from what follows it.
missing_inside() {
    local last
    last=$(tail -n 1 "$dir/$1.out" | cut -c 1-8)
    diff "$dir/in.txt" "$dir/$1.out" | sed -n 's/^< \([0-9]\{8\}\).*/\1/p' |
        awk -v last="$last" '$1 + 0 < last + 0' | wc -l
}

report=()
for shape in "fec84 fec 8 4" "fec41 fec 4 1" "plain plain"; do
    set -- $shape
    name=$1
    if ! run "$@"; then
        check "$name: the relays started" false
        continue
    fi
    check "$name: both ends exited cleanly" test "$(grep -c '^exit 0$' "$dir/$name.exits")" \
        -eq "$(wc -l <"$dir/$name.exits")"
    lost=$(missing "$name")
    check "$name: every line that arrived is whole and in order" test "$(foreign "$name")" -eq 0
    if [ "$2" = fec ]; then
        check "$name: the lines missing are those decode lost for good" \
            test "$(missing_inside "$name")" -eq "$(json_field "$dir/$name.decode.json" frames_dropped)"
        check "$name: no datagram lost in a socket buffer" test \
            "$(json_field "$dir/$name.encode.json" kernel_drops_in)$(json_field "$dir/$name.decode.json" kernel_drops_in)" = 00
        check "$name: --drop lost datagrams" test \
            "$(json_field "$dir/$name.encode.json" dropped)" -gt 0
        report+=("$name (k=$3 m=$4, 5% of FEC datagrams lost): $((records - lost)) of $records datagrams arrived, $lost lost")
    else
        check "$name: the lines missing are those the relay dropped" \
            test "$lost" -eq "$(sed -n 's/^relayed [0-9]* dropped \([0-9]*\)$/\1/p' "$dir/$name.relay.log")"
        report+=("$name (no FEC, 5% of datagrams lost): $((records - lost)) of $records datagrams arrived, $lost lost")
    fi
    eval "lost_$name=$lost"
done
check "k=8 m=4 repairs a twentieth lost: every datagram arrived" test "${lost_fec84:-1}" -eq 0
check "without FEC a twentieth is lost" test "${lost_plain:-0}" -gt $((records / 40))
check "FEC loses less than no FEC" test "${lost_fec41:-$records}" -lt "${lost_plain:-0}"
# Without privileges the system's cap on socket buffers applies, and a proxy says so. Only where
# an unprivileged user can run the build (not under a home directory closed to others).
as_nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null &&
    "${as_nobody[@]}" test -x "$wyvelle" 2>/dev/null; then
    timeout 1 "${as_nobody[@]}" "$wyvelle" decode --listen 127.0.0.1:0 --to 127.0.0.1:9 \
        2>"$dir/capped.log"
    if [ "$(cat /proc/sys/net/core/rmem_max)" -lt $((32 << 20)) ]; then
        check "an unprivileged proxy says the system caps its buffers" \
            grep -q "caps socket buffers" "$dir/capped.log"
    fi
fi
printf '%s\n' "${report[@]}"
wyvelle_record proxy "$passed" "$failed"
[ "$failed" -eq 0 ]
