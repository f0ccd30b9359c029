# Helpers shared by the scripts; sourced, not run.

# Installs the Debian packages named in the given list files (one name a line, # comments) when
# any is missing: with apt-get as root, otherwise by saying what to install.
wyvelle_need_packages() {
    local pkgs=() missing=() p
    while read -r p; do
        [ -n "$p" ] && pkgs+=("$p")
    done < <(sed -e 's/#.*//' -e 's/[[:space:]]//g' "$@" | sort -u)
    for p in "${pkgs[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    # Packages of another architecture (name:arch) need that architecture added first.
    local arch archs
    archs=$(printf '%s\n' "${missing[@]}" | sed -n 's/.*:\([a-z0-9]*\)$/\1/p' | sort -u)
    if [ "$(id -u)" -ne 0 ]; then
        echo "Missing Debian packages. Install them first (as root):" >&2
        for arch in $archs; do
            echo "  dpkg --add-architecture $arch && apt-get update" >&2
        done
        echo "  apt-get install ${missing[*]}" >&2
        return 1
    fi
    # Two runs of the test command at once on a fresh machine take turns here (the first
    # installs, the second finds little left to do), and wait for another apt-get to end.
    local lock=/run/lock/wyvelle-apt.lock lock_fd
    exec {lock_fd}>>"$lock"
    if ! flock -n "$lock_fd"; then
        echo "waiting for another run of the test command to install its packages ($lock)"
        flock "$lock_fd"
    fi
    for arch in $archs; do
        dpkg --print-foreign-architectures | grep -qx "$arch" || dpkg --add-architecture "$arch"
    done
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq -o DPkg::Lock::Timeout=600
    apt-get install -y -qq --no-install-recommends -o DPkg::Lock::Timeout=600 "${missing[@]}"
    local rc=$?
    exec {lock_fd}>&-
    return $rc
}

# A UDP port nothing on this machine has bound (it was free a moment ago), for a test's listener.
wyvelle_free_udp_port() {
    local p
    while :; do
        p=$((20000 + RANDOM % 30000))
        grep -qi ":$(printf '%04X' "$p") " /proc/net/udp /proc/net/udp6 2>/dev/null || break
    done
    echo "$p"
}

# Results of every stage, summed up by test-all.sh.
WYVELLE_RESULTS=${WYVELLE_RESULTS:-/tmp/wyvelle-results.$$}

# wyvelle_record <stage> <passed> <failed>
wyvelle_record() {
    echo "$1 $2 $3" >>"$WYVELLE_RESULTS"
}

# wyvelle_check <stage> <what> <command...>: runs the command as one check of a stage that counts
# its own, adds it to the caller's passed or failed (which the stage hands to wyvelle_record) and
# says how it went; returns the check's outcome.
wyvelle_check() {
    local stage=$1 what=$2
    shift 2
    if "$@"; then
        passed=$((passed + 1))
        echo "$stage: ok: $what"
    else
        failed=$((failed + 1))
        echo "$stage: FAILED: $what"
        return 1
    fi
}

# wyvelle_ctest <stage> <ctest args...>: runs ctest and records its counts.
wyvelle_ctest() {
    local stage=$1 out rc=0
    shift
    out=$(mktemp)
    ctest "$@" 2>&1 | tee "$out" || rc=$?
    [ ${PIPESTATUS[0]} -ne 0 ] && rc=1
    local line total failed
    line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$out" | tail -n 1)
    total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
    failed=$(sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/' <<<"$line")
    if [ -z "$line" ]; then
        total=0
        failed=1
        rc=1
    fi
    wyvelle_record "$stage" $((total - failed)) "$failed"
    rm -f "$out"
    return $rc
}
