#!/usr/bin/env bash
# Prints, for eval, Debian's build flags (hardening included) for an
# architecture, as its own packages are built: the packages take them, and
# CI's native and arm64 builds too, so that their objects serve both.
# Usage: eval "$(scripts/deb_flags.sh amd64|arm64)"
set -euo pipefail
eval "$(DEB_HOST_ARCH=${1:?usage: deb_flags.sh ARCH} DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
echo "export CFLAGS='$CFLAGS $CPPFLAGS' CXXFLAGS='$CXXFLAGS $CPPFLAGS' LDFLAGS='$LDFLAGS'"
