#!/usr/bin/env bash
# The Python package: `pip install .` into a fresh virtual environment (with the build backend
# taken from Debian's wheel folder, /usr/share/python-wheels, instead of an index), then the
# pytest suite against the installed package, then the README's Python example in a second, bare
# environment. Uses Debian's python3, the one its pytest belongs to, and then the python3 on PATH
# too when that is another one.
set -uo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib.sh
python=/usr/bin/python3
work=build/python-stage
rm -rf "$work"
mkdir -p "$work"
pip_offline=(--no-index --find-links /usr/share/python-wheels)
export WYVELLE_JOBS=${WYVELLE_JOBS:-$(nproc)}
unset WYVELLE_LIBRARY

passed=0
failed=0
step() { # step <what> <command...>
    wyvelle_check python "$@"
}
finish() {
    wyvelle_record python "$passed" "$failed"
    [ "$failed" -eq 0 ]
    exit
}

# The test environment sees Debian's pytest; the package itself comes from pip alone.
install_into() {
    local venv=$1
    shift
    "$python" -m venv "$@" "$venv" &&
        "$venv/bin/pip" install --quiet "${pip_offline[@]}" . >"$venv.log" 2>&1 ||
        { tail -n 30 "$venv.log"; return 1; }
}
# The suite talks to the wyvelle command's encode and decode too: the ci build's.
tool_built() {
    cmake --preset ci >/dev/null &&
        cmake --build --preset ci -j "$WYVELLE_JOBS" --target wyvelle_cli >"$work/tool-build.log" ||
        { tail -n 30 "$work/tool-build.log"; return 1; }
}
step "the wyvelle command for the tests against it" tool_built || finish
export WYVELLE_TOOL=$PWD/build/ci/tools/wyvelle/wyvelle
step "pip install . into a fresh environment" install_into "$work/test" --system-site-packages || finish
bundled() {
    # The package loads the library it carries, not one of the source tree or the system.
    (cd "$work" && test/bin/python -c 'import sys, wyvelle
path = wyvelle.library_path()
print(path)
sys.exit(0 if path.startswith(sys.prefix) else 1)')
}
step "the installed package loads its own libwyvelle" bundled || finish

out=$work/pytest.log
(cd "$work" && test/bin/python -m pytest -q -p no:cacheprovider ../../python/tests) 2>&1 | tee "$out"
rc=${PIPESTATUS[0]}
# pytest's closing line, e.g. "2 failed, 91 passed, 1 error in 0.40s".
summary=$(grep -E '^=*.*[0-9]+ (passed|failed|errors?)' "$out" | tail -n 1)
count() { grep -oE "[0-9]+ $1" <<<"$summary" | awk '{s += $1} END {print s + 0}'; }
tests_passed=$(count passed)
tests_failed=$(($(count failed) + $(count 'errors?')))
passed=$((passed + tests_passed))
failed=$((failed + tests_failed))
if [ "$rc" -ne 0 ] && [ "$tests_failed" -eq 0 ]; then
    failed=$((failed + 1))
fi

# The same suite against the AddressSanitizer build of the library (stage 20 built it; here it is
# brought up to date): a frame buffer too short, a frame read past its end or after the library
# let it go shows as a report instead of passing by luck. Python's own allocator is switched to
# malloc so that its buffers are checked too.
under_asan() {
    cmake --preset asan >/dev/null &&
        cmake --build --preset asan -j "$WYVELLE_JOBS" --target wyvelle >"$work/asan-build.log" ||
        { tail -n 30 "$work/asan-build.log"; return 1; }
    local lib=build/asan/src/libwyvelle.so.0 runtime
    runtime=$(ldd "$lib" | awk '/libasan/ {print $3}')
    [ -n "$runtime" ] || { echo "$lib does not link libasan"; return 1; }
    mkdir -p "$work/reports"
    (cd "$work" && LD_PRELOAD=$runtime PYTHONMALLOC=malloc WYVELLE_LIBRARY=../../$lib \
        ASAN_OPTIONS=detect_leaks=0:log_path=reports/asan \
        UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:log_path=reports/ubsan \
        test/bin/python -m pytest -q -p no:cacheprovider ../../python/tests) >"$work/asan.log" 2>&1
    local rc=$?
    tail -n 1 "$work/asan.log"
    cat "$work"/reports/* 2>/dev/null | head -n 60
    [ $rc -eq 0 ] && [ -z "$(ls -A "$work/reports")" ]
}
step "the suite again on the AddressSanitizer build" under_asan

# The README's example, as a user would run it: a bare environment, nothing but pip install.
readme_example() {
    sed -n '/<!-- python example -->/,/^```$/p' README.md | sed '1,2d;$d' >"$work/example.py"
    [ -s "$work/example.py" ] || { echo "no Python example in README.md"; return 1; }
    install_into "$work/bare" || return 1
    (cd "$work" && bare/bin/python example.py)
}
step "the README's Python example runs after pip install ." readme_example

# Another python3 (pyenv, say) cannot use Debian's setuptools wheel: it builds with the
# setuptools of its own environment, as the README says.
other=$(command -v python3 || true)
if [ -n "$other" ] && [ "$(readlink -f "$other")" != "$(readlink -f "$python")" ] &&
    "$other" -m venv "$work/other" && ! "$work/other/bin/python" -c 'import setuptools' 2>/dev/null; then
    echo "python: $other makes environments without setuptools; the README's second way is not for it"
elif [ -d "$work/other" ]; then
    other_python() {
        "$work/other/bin/pip" install --quiet "${pip_offline[@]}" wheel >"$work/other.log" 2>&1 &&
            "$work/other/bin/pip" install --quiet --no-build-isolation . >>"$work/other.log" 2>&1 ||
            { tail -n 30 "$work/other.log"; return 1; }
        (cd "$work" && other/bin/python example.py)
    }
    step "the example with $other $("$other" --version 2>&1 | cut -d' ' -f2), --no-build-isolation" other_python
fi
finish
