#!/usr/bin/env bash
# Builds the project and runs its whole test suite: natively, under
# AddressSanitizer and UndefinedBehaviorSanitizer (and the threaded tools and
# the stand-ins under ThreadSanitizer), cross-built for AArch64 against a
# Debian arm64 sysroot (made once, then cached) and run under emulation,
# and instrumented for coverage (which must reach 100% of the library's
# lines and branches); then fuzzes for a bounded time; builds
# the Debian packages for amd64 and arm64 and installs, checks and purges the
# amd64 ones on this machine. Each stage prints its wall time.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh tools python browser servers onvif cross packaging bench coverage fuzz

stage() {
    local name=$1
    shift
    local start=$SECONDS
    echo "==== $name"
    "$@"
    echo "==== $name: $((SECONDS - start)) s"
}

total=$SECONDS
# The arm64 sysroot is made (or found in its cache) while the native stages
# build: mostly downloading and unpacking. The aarch64 stage waits for it.
mkdir -p build
scripts/sysroot.sh arm64 >build/sysroot.log 2>&1 &
sysroot=$!
await_sysroot() {
    local status=0
    wait "$sysroot" || status=$?
    cat build/sysroot.log
    return $status
}

stage native cmake --workflow --preset native
stage sanitize cmake --workflow --preset sanitize
stage tsan cmake --workflow --preset tsan
stage sysroot await_sysroot
stage aarch64 cmake --workflow --preset aarch64
stage coverage cmake --workflow --preset coverage
cat build/coverage/coverage-src.txt
stage fuzz cmake --workflow --preset fuzz
cat build/fuzz/fuzz-run/fuzz-summary.txt build/fuzz/fuzz-router-run/fuzz-summary.txt build/fuzz/fuzz-soap-run/fuzz-summary.txt
stage packages bash -c "scripts/package.sh amd64 >/dev/null && scripts/package.sh arm64 >/dev/null && tests/packages/packages_test.sh"
# The benchmark must run here; its figures are read, never asserted. Its
# smoke run takes the native build, with the benchmarks added.
stage bench-smoke bash -c "cmake -S . -B build/native -DTWINCAM_BUILD_BENCH=ON >/dev/null && BUILD_DIR=\$PWD/build/native bench/run --smoke"
echo "==== all stages: $((SECONDS - total)) s"
