#!/bin/sh
# Builds the Debian binary packages from a clean copy of the tracked sources
# (the packaging lives in packaging/debian, dpkg-buildpackage wants ./debian).
# Usage: packaging/build-deb.sh <output dir>
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)
out=$(mkdir -p "$1" && cd "$1" && pwd)
work=$(mktemp -d)
[ -n "${KEEP_WORK:-}" ] || trap 'rm -rf "$work"' EXIT
mkdir "$work/zr-stats"
(cd "$src" && git ls-files -z --cached | grep -zv '^build' |
    xargs -0 tar -cf - --no-recursion 2>/dev/null) | tar -C "$work/zr-stats" -xf -
cp -r "$src/packaging/debian" "$work/zr-stats/debian"
(cd "$work/zr-stats" && dpkg-buildpackage -us -uc -b -j2 >"$work/build.log" 2>&1) || {
    tail -50 "$work/build.log"; exit 1; }
cp "$work"/*.deb "$out"/
