#!/usr/bin/env bash
# The server on the simulated cameras: installs what is missing, builds
# twincam-serve and starts it on 127.0.0.1:8080 (RTSP on 8554) until
# Ctrl-C. Extra arguments go to twincam-serve (--listen :8080 opens it to
# the network; --help lists the rest).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh" tools
echo "Configuring the build in build/native"
(cd "$root" && cmake --preset native >/dev/null)
echo "Building twincam-serve (the first build takes a few minutes)"
(cd "$root" && cmake --build --preset native --target twincam-serve)
exec "$root/build/native/apps/serve/twincam-serve" "$@"
