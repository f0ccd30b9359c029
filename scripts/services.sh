# The systemd units of the installed wyvelle package, put to use; sourced by the packages stage.
# Where systemd runs, the units are started and stopped with systemctl; where it does not (a
# container), each unit is checked with systemd-analyze and its ExecStart line, the instance name
# put in, is run by hand as systemd would run it: in its RuntimeDirectory, stopped by its
# KillSignal.

units=/usr/lib/systemd/system
confdir=/etc/wyvelle

services_systemd_runs() {
    local state
    state=$(systemctl is-system-running 2>/dev/null)
    [ "$state" = running ] || [ "$state" = degraded ] || [ "$state" = starting ]
}

services_how() {
    if services_systemd_runs; then
        echo "with systemctl"
    else
        echo "systemd does not run here: ExecStart checked and run by hand"
    fi
}

# The examples that ship are read as they are; only what points at this machine's files and
# ports is given on the command line, which wins.
services_check_examples() {
    local examples=$1 dir=$2 cmd out
    mkdir -p "$dir"
    head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$dir/key"
    chmod 600 "$dir/key"
    for cmd in encode decode; do
        out=$(timeout -s TERM 1 wyvelle "$cmd" --config "$examples/$cmd-example.conf" \
            --listen 127.0.0.1:0 --key-file "$dir/key" --stats-json "$dir/$cmd.json" 2>&1)
        [ -s "$dir/$cmd.json" ] || { echo "$cmd-example.conf: $out"; return 1; }
    done
}

# The command a unit runs for an instance, as systemd would run it.
services_exec_start() {
    sed -n 's/^ExecStart=//p' "$units/wyvelle-$1@.service" | sed "s/%i/$2/g"
}

services_carry_a_stream() {
    local dir=$1 made_confdir=0 ok=0
    mkdir -p "$dir"
    [ -d "$confdir" ] || { mkdir -p "$confdir"; made_confdir=1; }
    local app_port decode_port encode_port
    app_port=$(wyvelle_free_udp_port)
    decode_port=$(wyvelle_free_udp_port)
    encode_port=$(wyvelle_free_udp_port)
    head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$confdir/test.key"
    chmod 600 "$confdir/test.key"
    cat >"$confdir/decode-test.conf" <<EOF
listen = "127.0.0.1:$decode_port"
to = "127.0.0.1:$app_port"
key-file = "$confdir/test.key"
stats-json = "/run/wyvelle/decode-test/stats.json"
EOF
    # A hundredth dropped still leaves decode packets to rebuild; at a twentieth a block now and
    # then loses more than its parity repairs, and the copy differs by chance.
    cat >"$confdir/encode-test.conf" <<EOF
listen = "127.0.0.1:$encode_port"
to = "127.0.0.1:$decode_port"
key-file = "$confdir/test.key"
drop = 0.01
stats-json = "/run/wyvelle/encode-test/stats.json"
EOF
    head -c 2000000 /dev/urandom >"$dir/in"
    timeout 60 socat -u -T 3 "UDP4-RECV:$app_port,bind=127.0.0.1" "OPEN:$dir/copy,creat,trunc" &
    local receiver=$! pids=()
    if services_systemd_runs; then
        systemctl daemon-reload &&
            systemctl start wyvelle-decode@test wyvelle-encode@test || return 1
    else
        local cmd line
        for cmd in decode encode; do
            line=$(services_exec_start "$cmd" test)
            echo "ExecStart of wyvelle-$cmd@test: $line"
            [ "$line" = "/usr/bin/wyvelle $cmd --config $confdir/$cmd-test.conf" ] ||
                { echo "unexpected ExecStart"; return 1; }
            if command -v systemd-analyze >/dev/null; then
                systemd-analyze verify "wyvelle-$cmd@test.service" || return 1
            fi
            mkdir -p "/run/wyvelle/$cmd-test"
            $line 2>"$dir/$cmd.log" &
            pids+=($!)
        done
    fi
    local stats
    for stats in /run/wyvelle/decode-test/stats.json /run/wyvelle/encode-test/stats.json; do
        for _ in $(seq 500); do [ -s "$stats" ] && break; sleep 0.02; done
    done
    socat -u -b 1316 "OPEN:$dir/in" "UDP4-SENDTO:127.0.0.1:$encode_port"
    wait "$receiver"
    if services_systemd_runs; then
        systemctl stop wyvelle-encode@test wyvelle-decode@test
        [ "$(systemctl show -p ExecMainStatus --value wyvelle-decode@test)" = 0 ] || ok=1
        journalctl -u wyvelle-decode@test -n 3 --no-pager 2>/dev/null
    else
        # encode first, so that decode has everything; each prints its final statistics.
        local p
        for p in "${pids[@]}"; do
            kill -TERM "$p"
            wait "$p" || { echo "a proxy exited with $?"; ok=1; }
        done
        tail -n 1 "$dir/encode.log" "$dir/decode.log"
        rm -rf /run/wyvelle/decode-test /run/wyvelle/encode-test
        rmdir /run/wyvelle 2>/dev/null
    fi
    rm -f "$confdir/decode-test.conf" "$confdir/encode-test.conf" "$confdir/test.key"
    [ $made_confdir -eq 1 ] && rmdir "$confdir"
    cmp "$dir/in" "$dir/copy" || ok=1
    return $ok
}
