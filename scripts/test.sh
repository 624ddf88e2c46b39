#!/usr/bin/env bash
# Builds the project and runs its whole test suite: natively, under
# AddressSanitizer and UndefinedBehaviorSanitizer (and the threaded tools and
# the stand-ins under ThreadSanitizer), cross-built for AArch64 against a
# Debian arm64 sysroot (made once, then cached) and run under emulation,
# and instrumented for coverage (which must reach 100% of the library's
# lines and branches); then fuzzes for a bounded time; builds
# the Debian packages for amd64 and arm64 and installs, checks and purges the
# amd64 ones on this machine. Each stage prints its wall time.
#
# Once the native build is done, the later builds run ahead, at the lowest
# priority, while the earlier stages' tests run: the tests hold on a busy
# machine, and a build then only takes the time the tests leave idle.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh tools python browser servers onvif cross packaging bench coverage fuzz cache

stage() {
    local name=$1
    shift
    local start=$SECONDS
    echo "==== $name"
    "$@"
    echo "==== $name: $((SECONDS - start)) s"
}

# Every build goes through ccache, its cache in the tree: the native and arm64
# builds take the packages' flags, so the package builds find their objects
# there and only link.
export CCACHE_DIR=$PWD/build/ccache CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=8G
export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache

ahead=build/ahead
rm -rf "$ahead"
mkdir -p "$ahead"
trap 'kill $(jobs -p) 2>/dev/null || true' EXIT

# Runs a step in the background: its output goes to $ahead/<name>.log, its
# exit status to $ahead/<name>.status once it ends.
start_ahead() {
    local name=$1
    shift
    ( status=0; "$@" >"$ahead/$name.log" 2>&1 || status=$?; echo "$status" >"$ahead/$name.status" ) &
}

# Waits for a step started ahead, prints its output and returns its status;
# a step that can no longer start (its builder stopped at a failure) fails.
await() {
    local name=$1
    while [ ! -e "$ahead/$name.status" ]; do
        if [ "$(cat "$ahead/builder.status" 2>/dev/null || echo 0)" != 0 ] && [ ! -e "$ahead/$name.status" ]; then
            echo "$name was not built: an earlier build failed (see above)" >&2
            return 1
        fi
        sleep 2
    done
    cat "$ahead/$name.log"
    return "$(cat "$ahead/$name.status")"
}

configure_and_build() {
    cmake --preset "$1" "${@:2}" && cmake --build --preset "$1"
}

# Runs a command with Debian's build flags for an architecture in the environment.
with_deb_flags() {
    local arch=$1
    shift
    ( eval "$(scripts/deb_flags.sh "$arch")" && "$@" )
}

# The builds after the native one, in the order their stages come, at the
# lowest priority; the queue stops at its first failure.
build_queue() {
    renice -n 19 -p "$BASHPID" >/dev/null
    local step status
    for step in sanitize tsan aarch64 coverage fuzz package-amd64 package-arm64; do
        status=0
        case $step in
            aarch64) until [ -e "$ahead/sysroot.status" ]; do sleep 2; done
                [ "$(cat "$ahead/sysroot.status")" = 0 ] || return 1
                with_deb_flags arm64 configure_and_build aarch64 >"$ahead/$step.log" 2>&1 || status=$? ;;
            package-*) scripts/package.sh "${step#package-}" >"$ahead/$step.log" 2>&1 || status=$? ;;
            *) configure_and_build "$step" >"$ahead/$step.log" 2>&1 || status=$? ;;
        esac
        echo "$status" >"$ahead/$step.status"
        [ "$status" = 0 ] || return 1
    done
}

# A stage's tests, once what they need was built ahead.
tests_after() {
    local preset=$1 step
    shift
    for step in "$@"; do await "$step"; done
    ctest --preset "$preset"
}

packages_after() {
    await package-amd64 >/dev/null && await package-arm64 >/dev/null && tests/packages/packages_test.sh
}

bench_smoke() {
    BUILD_DIR=$PWD/build/native bench/run --smoke
}

total=$SECONDS
# The arm64 sysroot is made (or found in its cache) while the native build
# runs: mostly downloading and unpacking.
start_ahead sysroot scripts/sysroot.sh arm64
stage native-build with_deb_flags amd64 configure_and_build native -DTWINCAM_BUILD_BENCH=ON
start_ahead builder build_queue
stage native ctest --preset native
stage sanitize tests_after sanitize sanitize
# The stages after these assert no timing, and neither does the benchmark,
# whose figures are read, never asserted: its smoke run goes beside them.
start_ahead bench bench_smoke
stage tsan tests_after tsan tsan
stage aarch64 tests_after aarch64 sysroot aarch64
stage coverage tests_after coverage coverage
cat build/coverage/coverage-src.txt
stage fuzz tests_after fuzz fuzz
cat build/fuzz/fuzz-run/fuzz-summary.txt build/fuzz/fuzz-router-run/fuzz-summary.txt build/fuzz/fuzz-soap-run/fuzz-summary.txt
stage packages packages_after
stage bench-smoke await bench
ccache --show-stats | grep -E "Hits|Misses" || true
echo "==== all stages: $((SECONDS - total)) s"
