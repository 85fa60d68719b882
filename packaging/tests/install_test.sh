#!/bin/sh
# Installs the build tree into scratch roots (the default install and the
# stand-in component apart), compares both file lists with the expected
# layout, verifies the installed systemd units and runs the installed
# zr-stats --version.
# Usage: install_test.sh <build dir> <expected layout> <version>
set -eu
build=$1 layout=$2 version=$3
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT

listing() {
    (cd "$1" && find . \( -type f -o -type l \) | sed 's/^\.//' | sort | while read -r p; do
        if [ -L "$1$p" ]; then echo "$p -> $(readlink "$1$p")"; else echo "$p"; fi
    done)
}
expected() {  # section 1 or 2 of the layout file
    awk -v want="$1" '/^---$/ {s++; next} /^#/ {next} s == want - 1' "$layout" | sort
}

DESTDIR="$root/main" cmake --install "$build" >/dev/null
DESTDIR="$root/standin" cmake --install "$build" --component standin-platform >/dev/null

status=0
if ! listing "$root/main" | diff -u - "$(expected 1 > "$root/want1"; echo "$root/want1")"; then
    echo "FAIL: default install differs from the expected layout"; status=1
fi
if ! listing "$root/standin" | diff -u - "$(expected 2 > "$root/want2"; echo "$root/want2")"; then
    echo "FAIL: stand-in component differs from the expected layout"; status=1
fi

# systemd-analyze checks that ExecStart exists on the running system and that
# the documented man page resolves: point both at the scratch root.
man_dir=$(expected 1 | sed -n 's#^\(.*/man\)/man8/zr-pm.8$#\1#p')
for unit in $(expected 1 | grep '\.service$'); do
    copy="$root/$(basename "$unit")"
    sed "s#^ExecStart=#ExecStart=$root/main#" "$root/main$unit" > "$copy"
    if ! out=$(MANPATH="$root/main$man_dir" systemd-analyze verify "$copy" 2>&1) || [ -n "$out" ]; then
        echo "FAIL: systemd-analyze verify $(basename "$unit"):"; echo "$out"; status=1
    fi
done

bin=$(expected 1 | grep -v -e ' -> ' -e completions | grep '/zr-stats$')
lib=$(expected 2 | sed -n 's#/libnbx.so.1$##p')
got=$(LD_LIBRARY_PATH="$root/standin$lib" "$root/main$bin" --version)
if [ "$got" != "$version" ]; then
    echo "FAIL: installed zr-stats --version printed '$got', want '$version'"; status=1
fi
exit $status
