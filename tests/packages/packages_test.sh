#!/usr/bin/env bash
# The Debian packages as a user gets them: lintian finds no error in any; the
# arm64 ones are the same set, for arm64, with AArch64 programs linked
# against GStreamer's RTSP server, WebRTC and app libraries; the amd64 ones install with
# apt-get and work with nothing of the build tree on any path; purging them
# leaves no file of theirs behind.
# Usage: tests/packages/packages_test.sh (after scripts/package.sh amd64 and arm64)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
amd64=$root/build/packages/amd64
arm64=$root/build/packages/arm64
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "== lintian"
lintian --fail-on error "$amd64"/*.deb "$arm64"/*.deb

echo "== arm64"
for deb in "$arm64"/*.deb; do
    [ "$(dpkg-deb --field "$deb" Architecture)" = arm64 ] || { echo "$deb is not for arm64"; exit 1; }
done
dpkg-deb -x "$arm64"/twincam-tools_*.deb "$work/arm64"
for program in "$work"/arm64/usr/bin/*; do
    case "$(file -b "$program")" in *"ARM aarch64"*) ;; *) echo "$program is not an AArch64 program"; exit 1 ;; esac
done
# As complete as amd64: the same packages; the server with every front end
# and the capture tool with MP4, their dependencies computed from the sysroot.
names() { for deb in "$1"/*.deb; do dpkg-deb --field "$deb" Package; done | sort; }
if [ "$(names "$amd64")" != "$(names "$arm64")" ]; then
    echo "the arm64 packages differ from the amd64 ones:"; diff <(names "$amd64") <(names "$arm64") || true; exit 1
fi
linked() {  # program, then the libraries it must be linked against
    local program=$1 lib
    shift
    for lib in "$@"; do
        readelf -d "$program" | grep -q "(NEEDED).*\[$lib\]" || { echo "$program is not linked against $lib"; exit 1; }
    done
}
linked "$work/arm64/usr/bin/twincam-serve" libgstrtspserver-1.0.so.0 libgstwebrtc-1.0.so.0 libgstapp-1.0.so.0 \
    libmicrohttpd.so.12 libsystemd.so.0
linked "$work/arm64/usr/bin/twincam-capture" libgstreamer-1.0.so.0 libgstapp-1.0.so.0
dpkg-deb --field "$arm64"/twincam-tools_*.deb Depends | grep -q "libgstrtspserver-1.0-0" \
    || { echo "the arm64 twincam-tools does not depend on the RTSP server's library"; exit 1; }

echo "== install"
packages=()
for deb in "$amd64"/*.deb; do packages+=("$(dpkg-deb --field "$deb" Package)"); done
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "$amd64"/*.deb >/dev/null
dpkg -L "${packages[@]}" | sort -u >"$work/files"

# A clean environment, in a directory of its own: nothing from the build tree.
clean() { (cd "$work" && env -i PATH=/usr/bin:/bin HOME="$work" "$@"); }
expect() {  # text, then a command: the command's output holds the text
    local text=$1 out
    shift
    out=$(clean "$@" 2>&1) || { echo "$out"; return 1; }
    [[ "$out" == *"$text"* ]] || { echo "'$*' did not print '$text':"; echo "$out"; return 1; }
}
expect "files written: 3" twincam-capture --frames 3 --output "$work/caps"
expect "twincam camera source" gst-inspect-1.0 twincamsrc
expect "(360, 320)" /usr/bin/python3 -c "import twincam; print(twincam.Camera(0, 30, 320, 240).read().shape)"
clean systemd-analyze verify /lib/systemd/system/twincam-serve.service
clean man -w twincam-capture >/dev/null
for section in ENDPOINTS SIGNALS FILES "EXIT STATUS" EXAMPLES; do
    clean env MANWIDTH=100 man -P cat twincam-serve 2>/dev/null | grep -q "^$section" \
        || { echo "man twincam-serve has no $section section"; exit 1; }
done
[ -f /usr/share/doc/twincam-tools/serve.md ] || { echo "twincam-tools ships no manual"; exit 1; }
# The service's user (not root, in the video group) serves HTTPS from the
# packaged options file, with a certificate installed in /etc/twincam/ as it says.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=twincam \
    -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
$sudo install -m 640 -g video "$work/cert.pem" "$work/key.pem" /etc/twincam/
out=$(clean timeout 3 setpriv --reuid=65534 --regid=65534 --groups="$(getent group video | cut -d: -f3)" \
    twincam-serve --config /etc/twincam/serve.conf --listen 127.0.0.1:0 --rtsp off --webrtc off \
    --tls-cert /etc/twincam/cert.pem --tls-key /etc/twincam/key.pem 2>&1 || true)
$sudo rm -f /etc/twincam/cert.pem /etc/twincam/key.pem
[[ "$out" == *"https://127.0.0.1:"* ]] || { echo "no HTTPS with the certificate in /etc/twincam/:"; echo "$out"; exit 1; }

echo "== purge"
DEBIAN_FRONTEND=noninteractive $sudo apt-get purge -y -qq "${packages[@]}" >/dev/null
left=0
while read -r path; do
    if [ -e "$path" ] && [ ! -d "$path" ]; then echo "left behind: $path"; left=1; fi
done <"$work/files"
for dir in /usr/lib/*/twincam /usr/lib/python3/dist-packages/twincam /usr/include/twincam; do
    if [ -e "$dir" ]; then echo "left behind: $dir"; left=1; fi
done
[ $left -eq 0 ]
echo "packages test passed"
