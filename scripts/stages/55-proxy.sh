#!/usr/bin/env bash
# Real applications through encode and decode over loopback: socat sends a file datagram by
# datagram (one 1,300-byte line each) into encode, decode hands the repaired stream to another
# socat that writes what arrives. Each datagram is a numbered line, so diff tells exactly which
# arrived: what came out must be the input less some lines, each whole and in its place, and the
# lines missing must be the ones decode counts as lost for good. The same run through a plain
# relay that loses the same share, without FEC, is the comparison.
#
# The runs give decode a bound (how long it waits for a repair before it gives a gap up) far above
# what a loaded machine holds a process back, so that only real loss fails them. At k = 8, m = 4
# the loss is made by a relay between encode and decode that never takes a block past m lost
# packets: every datagram must then arrive, wherever the machine's load made encode close its
# blocks. A last run of that kind keeps both proxies at their default bounds; it is the check of
# those bounds (up to three tries), and says what came late and by how much when it fails.
set -uo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib.sh
cmake --preset ci >/dev/null || exit 1
targets=(wyvelle_cli udp_lossy_relay)
# The man page too, where help2man made its target: the unprivileged check installs the command.
cmake --build --preset ci --target help | grep -q '^wyvelle_man:' && targets+=(wyvelle_man)
cmake --build --preset ci -j "${WYVELLE_JOBS:-$(nproc)}" --target "${targets[@]}" || exit 1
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
# decode's bound in the runs that check the repair, not the timing, in ms.
generous_bound=2000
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

# A blast of 2.6 MB must not overflow the application's own socket: 32 MiB of receive buffer
# (x00000002, little-endian), forced past the system's cap as root (SO_RCVBUFFORCE, option 33 of
# level 1); any other user asks with SO_RCVBUF (8), which the system caps at net.core.rmem_max.
rcvbuf_option=33
if [ "$(id -u)" -ne 0 ]; then
    rcvbuf_option=8
    # The kernel doubles what it grants and counts about 2,300 bytes for each 1,300-byte datagram.
    cap=$(cat /proc/sys/net/core/rmem_max)
    if [ $((cap * 2)) -lt $((records * 2300)) ]; then
        echo "proxy: net.core.rmem_max ($cap) keeps the receiving socat's buffer below the whole" \
            "stream: on a loaded machine lines may be lost in its socket (run as root, or raise" \
            "it: sysctl -w net.core.rmem_max=33554432)"
    fi
fi

# run <name> <middle: fec K M LOSS BOUNDS | plain>: leaves $dir/<name>.out and the middle's
# statistics. LOSS: encode (its --drop, any pattern) or relay (between encode and decode, never
# more than m packets of a block); BOUNDS: generous or default.
run() {
    local name=$1 kind=$2 port first
    port=$(free_port)
    # What did not arrive is missing from the output even when nothing did; a run again under the
    # same name waits for its own ports.
    : >"$dir/$name.out"
    rm -f "$dir/$name".?port
    # The stream has ended once nothing came for longer than decode may hold frames back behind a
    # gap.
    timeout 60 socat -u -T $((generous_bound / 1000 + 2)) \
        "UDP4-RECV:$port,bind=127.0.0.1,setsockopt-listen=1:$rcvbuf_option:x00000002" \
        "OPEN:$dir/$name.out,creat,trunc" &
    local receiver=$!
    local middle=()
    if [ "$kind" = fec ]; then
        local bound=() drop=0.05 to
        [ "$6" = generous ] && bound=(--latency-ms "$generous_bound")
        "$wyvelle" decode --listen 127.0.0.1:0 --to "127.0.0.1:$port" "${bound[@]}" \
            --port-file "$dir/$name.dport" --stats-json "$dir/$name.decode.json" \
            2>"$dir/$name.decode.log" &
        middle+=($!)
        wait_file "$dir/$name.dport" || return 1
        to=$(cat "$dir/$name.dport")
        if [ "$5" = relay ]; then
            "$relay" --listen 127.0.0.1:0 --to "127.0.0.1:$to" --drop 0.05 --most-per-block "$4" \
                --seed "$seed" --port-file "$dir/$name.rport" >"$dir/$name.relay.log" &
            middle=($! "${middle[@]}")
            wait_file "$dir/$name.rport" || return 1
            to=$(cat "$dir/$name.rport")
            drop=0
        fi
        "$wyvelle" encode --listen 127.0.0.1:0 --to "127.0.0.1:$to" -k "$3" -m "$4" \
            --drop "$drop" --seed "$seed" --port-file "$dir/$name.eport" \
            --stats-json "$dir/$name.encode.json" 2>"$dir/$name.encode.log" &
        middle=($! "${middle[@]}")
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
    local received=$?
    # encode first (then the relay), so that decode has had everything; each prints its final
    # statistics.
    for p in "${middle[@]}"; do
        kill -TERM "$p"
        wait "$p"
        echo "exit $?" >>"$dir/$name.exits"
    done
    cat "$dir/$name".*.log 2>/dev/null
    [ $received -eq 0 ] || echo "$name: the receiving socat failed"
    [ $received -eq 0 ]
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

# The check of the default bounds; on failure, what came late and by how much.
defaults_in_time() {
    local name=$1 lost enc dec slowest
    [ -s "$dir/$name.out" ] || return 1
    lost=$(missing "$name")
    [ "$lost" -eq 0 ] && return 0
    enc=$(json_field "$dir/$name.encode.json" latency_ms)
    dec=$(json_field "$dir/$name.decode.json" latency_ms)
    slowest=$(sed -n 's/.*slowest \([0-9.]*\) ms.*/\1/p' "$dir/$name.relay.log")
    echo "$name: at the default bounds (encode $enc ms, decode $dec ms) $lost datagrams did not" \
        "arrive: decode gave up $(json_field "$dir/$name.decode.json" packets_given_up) data" \
        "packets (and took $(json_field "$dir/$name.decode.json" packets_late) packets for blocks" \
        "it had delivered or given up already)"
    if awk -v s="${slowest:-0}" -v d="$dec" 'BEGIN { exit !(s > d) }'; then
        echo "$name: late before decode: the slowest block that lost a packet took $slowest ms" \
            "at the relay from its first packet to its last, $(awk -v s="$slowest" -v d="$dec" \
                'BEGIN { printf "%.1f", s - d }') ms past decode's bound (encode or the relay was" \
            "held back)"
    else
        echo "$name: in time at the relay (the slowest block that lost a packet took ${slowest:-?}" \
            "ms from its first packet to its last, within decode's $dec ms): decode itself was" \
            "held back past its bound"
    fi
    return 1
}

report=()
for shape in "fec84 fec 8 4 relay generous" "fec41 fec 4 1 encode generous" "plain plain" \
    "defaults fec 8 4 relay default"; do
    set -- $shape
    name=$1
    # A loaded machine holds encode, the relay or decode back past a 20 ms bound now and then, and
    # the run at the default bounds then loses lines, saying how late it was; a loss that comes
    # back on each of three runs is not such a moment.
    started=1
    for try in 1 2 3; do
        run "$@" || { started=0; break; }
        [ "${6:-}" != default ] || defaults_in_time "$name" && break
        [ "$try" -lt 3 ] && echo "$name: lines lost at the default bounds on try $try of 3"
    done
    if [ $started -eq 0 ]; then
        check "$name: the relays and the receiving socat started" false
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
        if [ "$5" = relay ]; then
            check "$name: the relay lost datagrams, never past repair" test \
                "$(sed -n 's/^relayed [0-9]* dropped \([0-9]*\)$/\1/p' "$dir/$name.relay.log")" -gt 0
            how="5% of FEC datagrams lost, never more than m of a block"
        else
            check "$name: --drop lost datagrams" test \
                "$(json_field "$dir/$name.encode.json" dropped)" -gt 0
            how="5% of FEC datagrams lost"
        fi
        [ "$6" = default ] && how="$how, default bounds"
        report+=("$name (k=$3 m=$4, $how): $((records - lost)) of $records datagrams arrived, $lost lost")
    else
        check "$name: the lines missing are those the relay dropped" \
            test "$lost" -eq "$(sed -n 's/^relayed [0-9]* dropped \([0-9]*\)$/\1/p' "$dir/$name.relay.log")"
        report+=("$name (no FEC, 5% of datagrams lost): $((records - lost)) of $records datagrams arrived, $lost lost")
    fi
    eval "lost_$name=$lost"
done
check "k=8 m=4 repairs a twentieth lost: every datagram arrived" test "${lost_fec84:-1}" -eq 0
check "the default bounds: k=8 m=4 repairs a twentieth lost in time" defaults_in_time defaults
check "without FEC a twentieth is lost" test "${lost_plain:-0}" -gt $((records / 40))
check "FEC loses less than no FEC" test "${lost_fec41:-$records}" -lt "${lost_plain:-0}"
# Without privileges the system's cap on socket buffers applies, and a proxy says so. The build
# tree may sit where others cannot enter (a home directory, a mktemp -d folder), and the build's
# run path names it, so the command runs from an install into a folder anyone can read; installed,
# it finds the library beside its own tree.
capped_check() {
    local public
    public=$(mktemp -d) && chmod 755 "$public" && public_dir=$public || return 1
    cmake --install build/ci --prefix "$public" --component runtime >"$dir/install.log" &&
        cmake --install build/ci --prefix "$public" --component tools >>"$dir/install.log" ||
        { cat "$dir/install.log"; return 1; }
    if ! "${as_nobody[@]}" test -x "$public/bin/wyvelle"; then
        echo "proxy: skipped the unprivileged check: nobody cannot run $public/bin/wyvelle" \
            "(a temporary folder closed to others?)"
        return 2
    fi
    # The line comes as the sockets open; then decode waits for traffic until stopped.
    timeout 20 "${as_nobody[@]}" "$public/bin/wyvelle" decode --listen 127.0.0.1:0 \
        --to 127.0.0.1:9 2>"$dir/capped.log" &
    local decode=$! said=1
    for _ in $(seq 1000); do
        grep -q "caps socket buffers" "$dir/capped.log" && { said=0; break; }
        kill -0 "$decode" 2>/dev/null || break
        sleep 0.02
    done
    kill -TERM "$decode" 2>/dev/null
    wait "$decode"
    [ $said -eq 0 ] || grep -q "caps socket buffers" "$dir/capped.log" ||
        { cat "$dir/capped.log"; return 1; }
}
as_nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)
public_dir=
if [ "$(id -u)" -ne 0 ]; then
    echo "proxy: skipped the unprivileged check: it runs the command as nobody, which needs root"
elif ! command -v setpriv >/dev/null; then
    echo "proxy: skipped the unprivileged check: no setpriv to run the command as nobody"
elif [ "$(cat /proc/sys/net/core/rmem_max)" -ge $((32 << 20)) ]; then
    echo "proxy: skipped the unprivileged check: net.core.rmem_max allows 32 MiB, nothing is capped"
else
    capped_check
    rc=$?
    [ -n "$public_dir" ] && rm -rf "$public_dir"
    [ $rc -ne 2 ] && check "an unprivileged proxy says the system caps its buffers" test $rc -eq 0
fi
printf '%s\n' "${report[@]}"
wyvelle_record proxy "$passed" "$failed"
[ "$failed" -eq 0 ]
