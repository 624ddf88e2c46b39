#!/bin/sh
# Runs an arm64 program under qemu-user on a Debian arm64 sysroot: its
# loader and libraries, GStreamer's plugins and GIO's modules (TLS) from
# there. The plugin registry is built in the program's own process: the
# emulator cannot fork GStreamer's plugin scanner.
# Usage: aarch64-run.sh SYSROOT PROGRAM [ARG...]
sysroot=$1
shift
lib=$sysroot/usr/lib/aarch64-linux-gnu
export GST_PLUGIN_SYSTEM_PATH_1_0="$lib/gstreamer-1.0"
export GST_PLUGIN_SCANNER_1_0="$lib/gstreamer1.0/gstreamer-1.0/gst-plugin-scanner"
export GST_REGISTRY_FORK=no
export GST_REGISTRY="${GST_REGISTRY:-${TMPDIR:-/tmp}/twincam-gst-registry-arm64-$(id -u).bin}"
export GIO_MODULE_DIR="$lib/gio/modules"
exec qemu-aarch64 -L "$sysroot" "$@"
