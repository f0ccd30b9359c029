#!/usr/bin/env bash
# Every example of README.md as it is written. Each code block is found in the README itself: a
# block of commands runs line by line, unchanged, with the files it names made beforehand (random
# bytes) and, after a line that puts a listener in the background (&), a wait until its port is
# bound; then the copies it makes are compared with what was sent. The examples with fixed ports
# run in a network namespace of their own, so that they meet no other program's sockets. A block
# that another stage runs (the packages, Python, the cross builds) is named with that stage; a
# block this stage neither runs nor names fails it, so that a new example cannot go untested.
set -uo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib.sh
root=$PWD

# One example run inside the namespace: `58-readme.sh --inside NAME DIR LINES`.
if [ "${1:-}" = --inside ]; then
    name=$2 dir=$3 lines=$4
    ip link set lo up 2>/dev/null
    cd "$dir" || exit 1
    # What the commands say on stderr stays visible, and the checks below can read it.
    exec 2> >(tee -a stderr.log >&2)
    # A background line's port: recv PORT, --listen ADDR:PORT, UDP4-RECV:PORT.
    port_of() { sed -nE 's/.*(recv |--listen [^ ]*:|UDP4-RECV:)([0-9]+).*/\2/p' <<<"$1"; }
    bound() { grep -qi ":$(printf '%04X' "$1") " /proc/net/udp /proc/net/udp6 2>/dev/null; }
    jobs_started=()
    while IFS= read -r line; do
        echo "\$ $line"
        if [[ $line =~ \&[[:space:]]*(#.*)?$ ]]; then
            eval "$line"
            jobs_started+=($!)
            port=$(port_of "$line")
            for _ in $(seq 1000); do bound "$port" && break; sleep 0.02; done
            bound "$port" || { echo "nothing listens on port $port"; exit 1; }
        else
            eval "$line" || { echo "exit status $?"; exit 1; }
        fi
    done <"$lines"
    case $name in
    transfer)
        # recv leaves by itself once its copy is whole.
        wait "${jobs_started[0]}" || { echo "recv exited with $?"; exit 1; }
        cmp file.bin copy.bin
        ;;
    proxies)
        # The receiving socat runs until stopped: the copy is done once it holds all of film.ts,
        # or once it has stopped growing for two seconds (a datagram lost for good).
        last=-1 still=0
        for _ in $(seq 600); do
            size=$(stat -c %s copy.ts 2>/dev/null || echo 0)
            [ "$size" -eq "$(stat -c %s film.ts)" ] && break
            if [ "$size" -eq "$last" ]; then still=$((still + 1)); else still=0; fi
            [ "$size" -gt 0 ] && [ "$still" -ge 20 ] && break
            last=$size
            sleep 0.1
        done
        # encode first, so that decode has everything; both exit 0 on SIGTERM.
        status=0
        for p in "${jobs_started[2]}" "${jobs_started[1]}"; do
            kill -TERM "$p"
            wait "$p" || { echo "a proxy exited with $?"; status=1; }
        done
        kill -TERM "${jobs_started[0]}"
        cmp -s film.ts copy.ts && exit $status
        # A block that lost more than its parity repairs (a chance the README gives): then the
        # copy must be film.ts less whole datagrams of socat's, each of the others in its place,
        # and exactly as many missing before the last one as decode's final line says it lost
        # for good. Anything else (a foreign, repeated or cut datagram, a loss decode does not
        # own up to) is a fault.
        for _ in $(seq 100); do grep -q "lost for good" stderr.log && break; sleep 0.1; done
        lost=$(sed -n 's/.* \([0-9][0-9]*\) lost for good.*/\1/p' stderr.log | tail -n 1)
        python3 - film.ts copy.ts "${lost:-none}" <<'EOF' && exit $status
import sys
film, copy = (open(name, "rb").read() for name in sys.argv[1:3])
reported = sys.argv[3]
chunks = [film[i : i + 1316] for i in range(0, len(film), 1316)]
pos, missing, last = 0, [], -1
for i, chunk in enumerate(chunks):
    if copy.startswith(chunk, pos):
        pos, last = pos + len(chunk), i
    else:
        missing.append(i)
inside = sum(1 for i in missing if i < last)
print(f"copy: {len(chunks) - len(missing)} of {len(chunks)} datagrams, {inside} missing before "
      f"the last that came, {len(missing) - inside} after it; decode: {reported} lost for good")
sys.exit(0 if pos == len(copy) and str(inside) == reported else 1)
EOF
        exit 1
        ;;
    esac
    exit $?
fi

cmake --preset ci >/dev/null || exit 1
cmake --build --preset ci -j "${WYVELLE_JOBS:-$(nproc)}" --target wyvelle_cli lossy_stream c_stream ||
    exit 1
export PATH=$root/build/ci/tools/wyvelle:$PATH
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

passed=0
failed=0
check() { # check <what> <command...>
    wyvelle_check readme "$@"
}

# The README's code blocks, each as the file $work/block.N (its lines, indentation taken off),
# with the line of README.md it starts at in $work/block.N.line: indented blocks after a blank
# line, and fenced ones.
awk -v dir="$work" '
    function flush() { if (n) { close(out); n = 0 } }
    /^```/ { if (fenced) { fenced = 0; flush(); next } fenced = 1; start(NR + 1); next }
    fenced { print > out; next }
    /^ *$/ { blank = 1; if (!fenced && n) flush(); next }
    /^    / && (blank || n) {
        if (!n) { indent = match($0, /[^ ]/) - 1; start(NR) }
        print substr($0, indent + 1) > out; blank = 0; next
    }
    { blank = 0; flush() }
    function start(line) {
        flush(); ++blocks; out = dir "/block." blocks; n = 1
        print line > (out ".line"); close(out ".line")
    }
' README.md

# Blocks other stages run, by their first line.
declare -A elsewhere=(
    ["bash scripts/test-all.sh"]="it is the test command itself"
    ["cmake --preset package && cmake --build --preset package && cpack --preset deb"]="run by stage 60-packages"
    ["cp /usr/share/doc/wyvelle/examples/decode-example.conf /etc/wyvelle/decode-drone.conf"]="the units, run by stage 60-packages (with systemctl where systemd runs)"
    ["pip install ."]="needs a Python index: stage 65-python installs the offline way, as the next two blocks"
    ["/usr/bin/python3 -m venv env && env/bin/pip install --no-index --find-links /usr/share/python-wheels ."]="run by stage 65-python"
    ["python3 -m venv env && env/bin/pip install --no-index --find-links /usr/share/python-wheels wheel"]="run by stage 65-python"
    ["import random"]="the Python example, run by stage 65-python"
    ["struct Udp : IFecSink {  // the encoder hands every datagram to the sink"]="a fragment: examples/lossy_stream.cpp, run here below, is the whole program"
    ["FecEncoderSetLatency(enc, 5);          // nothing waits in the sender more than 5 ms"]="a fragment of the same"
    ["FecEncoderSetOption(enc, WYVELLE_ENC_TRAILER, 1);   // CRC-32C of the datagram, 4 bytes"]="a fragment of the same"
    ["cmake --preset aarch64 && cmake --build --preset aarch64 && ctest --preset aarch64"]="run by stage 36-aarch64"
    ["qemu-aarch64 -L /usr/aarch64-linux-gnu -E LD_LIBRARY_PATH=/usr/aarch64-linux-gnu/lib \\"]="run by stage 36-aarch64"
    ["cmake --preset mingw && cmake --build --preset mingw    # build/mingw/bin/Wyvelle.dll"]="run by stage 30-windows"
    ["cmake --preset release && cmake --build --preset release --target objects_bench"]="a measurement: its two clients run once in stages 15-bench-smoke and 30-windows"
)

# Runs an example in a network namespace of its own where the system lets it (as root, or with
# unprivileged user namespaces), else here, where its ports must then be free.
isolated() {
    if unshare --net --map-root-user true 2>/dev/null; then
        unshare --net --map-root-user bash "$root/scripts/stages/58-readme.sh" --inside "$@"
    else
        echo "readme: no network namespace here: the example runs beside everything else"
        bash "$root/scripts/stages/58-readme.sh" --inside "$@"
    fi
}

main_job() { # main_job <block>: the main job's examples, from the top of the tree, as written
    local block=$1 line status=0 svg_before=0
    [ -e sweep.svg ] && svg_before=1
    while IFS= read -r line; do
        echo "\$ $line"
        if [[ $line == *--json* ]]; then
            eval "$line" >"$work/main.json" && python3 -m json.tool "$work/main.json" >/dev/null ||
                { echo "not JSON"; status=1; }
        else
            eval "$line" >"$work/main.out" || status=1
            tail -n 2 "$work/main.out"
        fi
    done <"$block"
    # The sweep's plot lands where the command was run; it is not the tree's to keep.
    if grep -q -- '--svg sweep.svg' "$block"; then
        grep -q '</svg>' sweep.svg || { echo "no plot"; status=1; }
        [ $svg_before -eq 1 ] || rm -f sweep.svg
    fi
    return $status
}

config_file() { # config_file <block>: a --config file as shown, read by the command it is for
    local block=$1 cmd
    cmd=$(sed -nE 's|^# /etc/wyvelle/([a-z]+)-.*|\1|p' "$block")
    head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$work/drone.key"
    chmod 600 "$work/drone.key"
    # The paths it names are the machine's; the command line, which wins, points them here.
    timeout -s TERM 1 wyvelle "$cmd" --config "$block" --listen 127.0.0.1:0 \
        --key-file "$work/drone.key" --stats-json "$work/config.json"
    grep -q '"to": "127.0.0.1:7000"' "$work/config.json" &&
        grep -q '"latency_ms": 20' "$work/config.json"
}

unknown=0
for ((n = 1; ; n++)); do
    block=$work/block.$n
    [ -f "$block" ] || break
    first=$(head -n 1 "$block")
    where="README.md:$(cat "$block.line")"
    dir=$work/run.$(basename "$block")
    mkdir -p "$dir"
    case $first in
    "bash scripts/main.sh"*)
        check "$where: the main job, as written" main_job "$block"
        ;;
    "wyvelle recv "*)
        head -c 10000000 /dev/urandom >"$dir/file.bin"
        check "$where: recv and send with --repeat over loopback give an identical copy" \
            isolated transfer "$dir" "$block"
        ;;
    "socat -u UDP4-RECV:"*)
        head -c 5000000 /dev/urandom >"$dir/film.ts"
        check "$where: socat through decode and encode: an identical copy, or one less what decode counts lost" \
            isolated proxies "$dir" "$block"
        ;;
    "# /etc/wyvelle/"*)
        check "$where: the configuration file is read as shown" config_file "$block"
        ;;
    *)
        if [ -n "${elsewhere[$first]:-}" ]; then
            echo "readme: $where: ${elsewhere[$first]}: $first"
        else
            echo "readme: $where is an example no stage runs: $first"
            unknown=$((unknown + 1))
        fi
        ;;
    esac
done
# The complete programs the README points to for its fragments.
for example in lossy_stream c_stream; do
    check "examples/$example runs to its end" \
        eval "build/ci/examples/$example | tail -n 2"
done
check "every example of the README is run here or by a stage named" test "$unknown" -eq 0
wyvelle_record readme "$passed" "$failed"
[ "$failed" -eq 0 ]
