#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, if missing.
# Usage: scripts/deps.sh [group...]; groups: base (always), tools, python, browser, servers
# (the real peers, players and receivers the servers' and the recorders' tests talk to), cross (the arm64
# compiler and emulator; the libraries come from scripts/sysroot.sh), sysroot, packaging,
# coverage, fuzz, bench, onvif (the npm client the ONVIF tests use), cache (ccache, which
# CI's builds share).
set -euo pipefail

declare -A groups=(
    [base]="cmake ninja-build g++ gcc pkg-config googletest binutils"
    [tools]="libpugixml-dev libcli11-dev libyuv-dev libpng-dev libturbojpeg0-dev libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-plugins-base libavformat-dev libavcodec-dev libswscale-dev libmicrohttpd-dev libcrypt-dev libcpp-httplib-dev libgstrtspserver-1.0-dev gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-plugins-ugly libsystemd-dev libgstreamer-plugins-bad1.0-dev libnice-dev libsoup-3.0-dev gstreamer1.0-nice libgnutls28-dev glib-networking gstreamer1.0-rtsp libmosquitto-dev"
    [cross]="crossbuild-essential-arm64 qemu-user abigail-tools mmdebstrap"
    [python]="python3-dev python3-numpy python3-pytest pybind11-dev python3-pybind11 python3-gi gir1.2-gstreamer-1.0 python3-mypy"
    [browser]="chromium chromium-driver python3-selenium"
    [servers]="apache2-utils prometheus ffmpeg gstreamer1.0-tools gstreamer1.0-libav python3-aiortc openssl curl libnginx-mod-rtmp srt-tools python3-gi gir1.2-gst-rtsp-server-1.0 mosquitto mosquitto-clients"
    [onvif]="iproute2"
    [packaging]="dpkg-dev file help2man lintian man-db systemd openssl"
    [sysroot]="mmdebstrap"
    [coverage]="gcovr"
    [fuzz]="clang libclang-rt-14-dev"
    [cache]="ccache"
    [bench]="libbenchmark-dev valgrind libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-ugly gstreamer1.0-tools bc"
)

wanted=()
for group in base "$@"; do
    [ -n "${groups[$group]+x}" ] || { echo "deps.sh: unknown group '$group'" >&2; exit 2; }
    # shellcheck disable=SC2206
    wanted+=(${groups[$group]})
done

missing=()
for pkg in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
# The npm client the ONVIF tests add the board with, as the lock file pins it.
onvif=$(cd "$(dirname "$0")/.." && pwd)/tests/serve_e2e/onvif
npm_wanted=0
if [[ " $* " == *" onvif "* ]] && [ ! -f "$onvif/node_modules/onvif/package.json" ]; then
    npm_wanted=1
    command -v npm >/dev/null || missing+=(nodejs npm)
fi

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    echo "Updating the package lists"
    $sudo apt-get update -qq
    # A line for every tenth package set up, so that a first run shows it is moving.
    $sudo apt-get install -y -q --no-install-recommends "${missing[@]}" 2>&1 |
        awk '/^Get:/ && !got {print "  downloading"; got = 1; fflush()}
             /^Setting up / {if (++n % 10 == 1) {print "  setting up " $3 " (" n ")"; fflush()}}
             /^E: / {print; fflush()}
             END {print "  " n + 0 " packages set up"}'
fi
if [ $npm_wanted -eq 1 ]; then
    echo "Installing the npm client of the ONVIF tests into tests/serve_e2e/onvif"
    npm ci --prefix "$onvif" --no-audit --no-fund --silent
fi
