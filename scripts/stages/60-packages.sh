#!/usr/bin/env bash
# The Debian packages: builds them with CPack from the package preset, checks them with lintian,
# installs them with dpkg, builds the consumer against the installed files (CMake with the shared
# and the static library, and pkg-config), runs the installed wyvelle, its man page and bash
# completion, carries a stream through the systemd units wyvelle-encode@test and
# wyvelle-decode@test (started and stopped with systemctl where systemd runs, else their ExecStart
# lines checked and run by hand), then purges the packages and checks that nothing of them is
# left. Needs root for dpkg. The packages are the system's, so two runs of the test command at
# once (two clones) take turns: a run waits for the other's install and purge to end.
set -uo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib.sh
packages=(libwyvelle0 libwyvelle-dev wyvelle)
if [ "$(id -u)" -ne 0 ]; then
    echo "packages: skipped: installing with dpkg needs root (as any user the packages build with:"
    echo "  cmake --preset package && cmake --build --preset package && cpack --preset deb)"
    wyvelle_record packages 0 0
    exit 0
fi
passed=0
failed=0
check() { # check <what> <command...>
    wyvelle_check packages "$@"
}

build=build/package
scratch=$build/dpkg-test
rm -rf "$scratch" "$build"/*.deb
mkdir -p "$scratch"
if ! { cmake --preset package >/dev/null &&
    cmake --build --preset package -j "${WYVELLE_JOBS:-$(nproc)}" >"$scratch/build.log" &&
    cpack --preset deb >"$scratch/cpack.log"; }; then
    cat "$scratch/build.log" "$scratch/cpack.log" 2>/dev/null | tail -n 40
    wyvelle_record packages 0 1
    exit 1
fi
debs=()
for p in "${packages[@]}"; do
    debs+=("$(ls "$build/${p}"_*.deb)")
done

# From here on the system's packages are in use: one run at a time, whatever clone it is of.
lock=/run/lock/wyvelle-packages-test.lock
exec {lock_fd}>>"$lock"
if ! flock -n "$lock_fd"; then
    echo "packages: waiting for another run of this stage to purge its packages ($lock)"
    if ! flock -w 1800 "$lock_fd"; then
        echo "packages: gave up waiting after 30 min for $lock"
        wyvelle_record packages 0 1
        exit 1
    fi
fi
installed_already() {
    local p
    for p in "${packages[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q installed && { echo "$p"; return 0; }
    done
    return 1
}
# A run that does not take the lock (an older copy of this stage) may hold them for a minute; a
# leftover install does not go away.
for wait in $(seq 120); do
    held=$(installed_already) || break
    [ "$wait" -eq 1 ] && echo "packages: $held is installed; waiting up to 10 min for its purge"
    sleep 5
done
if held=$(installed_already); then
    echo "packages: $held is installed already; purge it first (dpkg --purge ${packages[*]})," \
        "this test installs and removes its own build"
    wyvelle_record packages 0 1
    exit 1
fi

# What each package must hold, beside anything else.
holds() {
    local deb=$1 listing
    shift
    listing=$(dpkg-deb -c "$deb" | awk '{print $6}')
    for f in "$@"; do
        grep -qx "\./usr/$f" <<<"$listing" || { echo "$deb lacks /usr/$f"; return 1; }
    done
}
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
check "libwyvelle0 holds the library under its soname" holds "${debs[0]}" \
    "lib/$multiarch/libwyvelle.so.0" "lib/$multiarch/libwyvelle.so.0.1.0"
check "libwyvelle-dev holds header, link, static library, CMake and pkg-config files" \
    holds "${debs[1]}" include/wyvelle/wyvelle.h "lib/$multiarch/libwyvelle.so" \
    "lib/$multiarch/libwyvelle.a" "lib/$multiarch/cmake/wyvelle/wyvelleConfig.cmake" \
    "lib/$multiarch/pkgconfig/wyvelle.pc"
check "wyvelle holds the command, its man page, bash completion and systemd units" \
    holds "${debs[2]}" bin/wyvelle share/man/man1/wyvelle.1.gz \
    share/bash-completion/completions/wyvelle lib/systemd/system/wyvelle-encode@.service \
    lib/systemd/system/wyvelle-decode@.service
check "each package has its copyright file and changelog, wyvelle the README and examples" \
    eval 'for i in 0 1 2; do
        p=${packages[$i]}
        holds "${debs[$i]}" share/doc/$p/copyright share/doc/$p/changelog.Debian.gz || exit 1
    done
    holds "${debs[2]}" share/doc/wyvelle/README.md.gz share/doc/wyvelle/examples/encode-example.conf \
        share/doc/wyvelle/examples/decode-example.conf &&
    holds "${debs[1]}" share/doc/libwyvelle-dev/examples/lossy_stream.cpp'
# The command's description names every subcommand the command has.
describes_all() {
    local description missing=0 cmd
    description=$(dpkg-deb -f "${debs[2]}" Description)
    for cmd in $(build/package/tools/wyvelle/wyvelle --help | sed -n '/^Subcommands:/,$p' |
        awk 'NR > 1 && /^  [a-z]/ {print $1}'); do
        grep -q "wyvelle $cmd" <<<"$description" || { echo "the description lacks $cmd"; missing=1; }
    done
    [ $missing -eq 0 ]
}
check "the description of wyvelle names every subcommand" describes_all

# Debian's own checks, nothing suppressed. What lintian still warns about is printed: that a first
# upload to Debian should close its ITP bug, and CPack's ldconfig calls beside the trigger.
lint() {
    lintian --fail-on error "${debs[@]}" 2>&1 | grep -v 'running with root privileges'
    [ "${PIPESTATUS[0]}" -eq 0 ]
}
check "lintian finds no error" lint

# dpkg <args...>, after any other package manager on the machine (apt-get, another dpkg) has let
# go of dpkg's lock, which dpkg itself does not wait for; its output goes to the log.
dpkg_when_free() {
    local try out rc
    for try in $(seq 300); do
        out=$(dpkg "$@" 2>&1)
        rc=$?
        if [ $rc -eq 0 ] || ! grep -q 'lock.*locked by another process' <<<"$out"; then
            echo "$out" >>"$scratch/dpkg.log"
            return $rc
        fi
        [ "$try" -eq 1 ] && echo "packages: waiting for another package manager to let go of dpkg's lock"
        sleep 2
    done
    echo "$out" >>"$scratch/dpkg.log"
    return 1
}
purge() {
    dpkg_when_free --purge "${packages[@]}"
}
trap purge EXIT
: >"$scratch/dpkg.log"
if ! dpkg_when_free -i "${debs[@]}"; then
    cat "$scratch/dpkg.log"
    check "dpkg installs the packages" false
    wyvelle_record packages "$passed" "$failed"
    exit 1
fi
check "dpkg installs the packages" true
installed=$(dpkg -L "${packages[@]}" | sort -u)

check "the consumer builds and runs against the installed packages" \
    bash tests/api/build_consumer.sh tests/api/consumer "$scratch/consumer" "$(command -v c++)"
version_ok() {
    local out
    out=$(env -u LD_LIBRARY_PATH /usr/bin/wyvelle --version) && echo "$out" &&
        [ "$out" = "wyvelle $(sed -nE 's/^project\(wyvelle VERSION ([0-9.]+).*/\1/p' CMakeLists.txt)" ]
}
check "wyvelle --version runs from /usr/bin" version_ok
man_ok() {
    local page
    page=$(man -P cat wyvelle 2>/dev/null)
    grep -q 'wyvelle sim' <<<"$page" && grep -q '^EXAMPLES' <<<"$page" &&
        grep -q '^EXIT STATUS' <<<"$page" && grep -q '^FILES' <<<"$page"
}
check "man wyvelle shows the page with its subcommands, examples and exit status" man_ok
pc_clean() {
    local flags
    flags=$(pkg-config --cflags --libs wyvelle) || return 1
    flags=$(echo $flags) # pkg-config ends the line with a blank
    echo "pkg-config: $flags" && [ "$flags" = "-lwyvelle" ] &&
        [ "$(pkg-config --variable=libdir wyvelle)" = "/usr/lib/$multiarch" ]
}
check "pkg-config gives plain flags for the installed library" pc_clean
# completes <expected> <words...>: what bash offers for the last word of the command line.
completes() {
    local expected=$1
    shift
    # shellcheck disable=SC2016
    bash -c '. /usr/share/bash-completion/bash_completion
        . /usr/share/bash-completion/completions/wyvelle
        COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
        _wyvelle wyvelle "${COMP_WORDS[-1]}" "${COMP_WORDS[-2]}"; echo "${COMPREPLY[*]}"' \
        completion "$@" | grep -qx -- "$expected"
}
check "bash completes wyvelle s, sim --lo and sim --channel g" eval \
    'completes "sim send" wyvelle s && completes --loss wyvelle sim --lo &&
    completes "ge gilbert" wyvelle sim --channel g'
mkdir -p "$scratch/completion"
touch "$scratch/completion/link.key" "$scratch/completion/film.ts"
check "bash completes file names after --key-file, -i, -o and --config" eval \
    '(cd "$scratch/completion" && completes link.key wyvelle send x:1 --key-file l &&
    completes film.ts wyvelle send x:1 -i f && completes film.ts wyvelle recv 5000 -o f &&
    completes link.key wyvelle decode --config li)'

# The units, and a stream through them: socat into encode@test, decode@test to socat, each unit
# reading /etc/wyvelle/<command>-test.conf.
. scripts/services.sh
check "the example configurations hold options the proxies take" \
    services_check_examples /usr/share/doc/wyvelle/examples "$scratch/examples"
check "the units carry a stream ($(services_how))" services_carry_a_stream "$scratch/services"


trap - EXIT
check "dpkg purges the packages" purge
gone() {
    local p f left=0
    for p in "${packages[@]}"; do
        if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q installed; then
            echo "$p is still installed"
            left=1
        fi
    done
    while read -r f; do
        # Folders such as /usr/bin stay; anything of ours that is not a folder must be gone.
        if [ -e "$f" ] && [ ! -d "$f" ]; then
            echo "left behind: $f"
            left=1
        fi
    done <<<"$installed"
    [ -d "/usr/lib/$multiarch/cmake/wyvelle" ] && { echo "left behind: its CMake folder"; left=1; }
    [ -d /usr/include/wyvelle ] && { echo "left behind: /usr/include/wyvelle"; left=1; }
    [ $left -eq 0 ]
}
check "nothing of the packages is left" gone

wyvelle_record packages "$passed" "$failed"
[ "$failed" -eq 0 ]
