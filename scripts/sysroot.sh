#!/usr/bin/env bash
# Makes the Debian arm64 sysroot the cross build compiles, links and runs
# its tests against: every development package the amd64 build uses, and
# the runtime plugins its tests load, unpacked (not installed) from the
# package archive this machine's apt already uses. Cached by its package
# list: made again only when that list changes. Prints its path.
# Usage: scripts/sysroot.sh [arm64]
set -euo pipefail
cd "$(dirname "$0")/.."
arch=${1:-arm64}
triplet=$(dpkg-architecture -a"$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
suite=bookworm
packages=(
    # compiling and linking
    libc6-dev libstdc++-12-dev linux-libc-dev
    # the library's programs, the server and the tests
    libpugixml-dev libcli11-dev libyuv-dev libpng-dev libturbojpeg0-dev libmicrohttpd-dev libcrypt-dev libgnutls28-dev
    libsystemd-dev libcpp-httplib-dev googletest libmosquitto-dev
    libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev libgstrtspserver-1.0-dev
    libnice-dev libavformat-dev libavcodec-dev libswscale-dev
    # the Python module
    python3-dev python3-numpy pybind11-dev
    # what the tests load at run time: GStreamer's plugins, TLS for GLib
    gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-plugins-ugly
    gstreamer1.0-nice gstreamer1.0-libav gstreamer1.0-rtsp glib-networking
)
# Made again when the list changes, or how it is made (the recipe's number).
recipe=3
key=$( (echo "$suite $arch $recipe"; printf '%s\n' "${packages[@]}") | sha256sum | cut -c1-16)
cache=${TWINCAM_SYSROOT_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/twincam}
root=$cache/sysroot-$arch-$key
link=build/sysroot-$arch

# One package into the database ADMIN: its status entry, the list of its
# files (under FINAL, the sysroot's place), its shlibs and symbols.
record_package() {
    local deb=$1 admin=$2 final=$3 fields name control
    fields=$(dpkg-deb -f "$deb" | grep -v '^$')
    name=$(sed -n 's/^Package: //p' <<<"$fields")
    grep -qx 'Multi-Arch: same' <<<"$fields" && name="$name:$(sed -n 's/^Architecture: //p' <<<"$fields")"
    printf '%s\nStatus: install ok installed\n\n' "$fields" >"$admin/entries/$name"
    dpkg-deb --fsys-tarfile "$deb" | tar -t | sed -e 's|^\./|/|' -e 's|/$||' -e '/^$/d' -e "s|^|$final|" \
        >"$admin/info/$name.list"
    control=$(mktemp -d)
    dpkg-deb -e "$deb" "$control"
    for part in shlibs symbols; do
        [ -f "$control/$part" ] && cp "$control/$part" "$admin/info/$name.$part"
    done
    rm -rf "$control"
}

# What installing would have done that unpacking does not: links that
# point at / point within the sysroot; the libraries chosen by alternatives
# (BLAS, LAPACK) are linked where the loader looks; and a package database,
# DIR/dpkg, that knows every package's files (by their paths under the
# sysroot's final place) and shared-library dependencies, for dpkg-shlibdeps.
finish() {
    local dir=$1 final=$2 lib=$1/usr/lib/$triplet
    find "$dir" -type l -lname '/*' | while read -r l; do
        ln -sfn "$(realpath -m --relative-to="$(dirname "$l")" "$dir$(readlink "$l")")" "$l"
    done
    for chosen in "$lib"/blas/lib*.so.* "$lib"/lapack/lib*.so.*; do
        [ -e "$chosen" ] && [ ! -e "$lib/$(basename "$chosen")" ] && ln -s "${chosen#"$lib"/}" "$lib/$(basename "$chosen")"
    done
    local admin=$dir/dpkg
    mkdir -p "$admin/info" "$admin/updates" "$admin/entries"
    printf '%s\n%s\n' "$(dpkg --print-architecture)" "$arch" >"$admin/arch"
    echo 1 >"$admin/info/format"  # info files of Multi-Arch: same packages are named PACKAGE:ARCH
    export -f record_package
    find "$dir/var/cache/apt/archives" -name '*.deb' -print0 \
        | xargs -0 -P "$(nproc)" -n 16 bash -c 'final=$1; shift; for deb; do record_package "$deb" "$0" "$final"; done' \
            "$admin" "$final"
    cat "$admin"/entries/* >"$admin/status"
    rm -rf "$admin/entries"
    rm -f "$dir"/var/cache/apt/archives/*.deb
}

if [ ! -f "$root/.complete" ]; then
    scripts/deps.sh sysroot
    start=$SECONDS
    rm -rf "$root" "$root.part"
    mkdir -p "$cache"
    # The machine's own package sources, whatever archive they name.
    sources=()
    for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
        [ -f "$file" ] && sources+=("$file")
    done
    mmdebstrap --quiet --variant=extract --skip=cleanup/apt/cache --arch="$arch" \
        --include="$(IFS=,; echo "${packages[*]}")" "$suite" "$root.part" "${sources[@]}" >&2
    finish "$root.part" "$root"
    touch "$root.part/.complete"
    mv "$root.part" "$root"
    echo "sysroot: $root made in $((SECONDS - start)) s" >&2
    # Older sysroots of other package lists go.
    find "$cache" -maxdepth 1 -name "sysroot-$arch-*" ! -name "sysroot-$arch-$key" -exec rm -rf {} + 2>/dev/null || true
fi
mkdir -p build
ln -sfn "$root" "$link"
echo "$PWD/$link"
