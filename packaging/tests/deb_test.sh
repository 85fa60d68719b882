#!/bin/sh
# Builds the Debian packages, checks their contents lists, unpacks them into a
# scratch root and runs the unpacked zr-stats --version.
# Usage: deb_test.sh <version>
set -eu
version=$1
here=$(cd "$(dirname "$0")" && pwd)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
sh "$here/../build-deb.sh" "$out"

arch=$(dpkg-architecture -qDEB_HOST_ARCH)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
main="$out/zr-stats_${version}_${arch}.deb"
standin="$out/zr-stats-standin-platform_${version}_${arch}.deb"
cgroup="$out/zr-stats-cgroup-platform_${version}_${arch}.deb"
status=0
contents() {  # paths of files and links, links as "path -> target"
    dpkg-deb -c "$1" | awk '$1 !~ /^d/ { p = $6; if ($7 == "->") p = p " -> " $8; print p }' |
        sed 's#^\./#/#' | grep -v '^/usr/share/doc/' | sort
}
cat > "$out/want-main" <<LIST
/etc/zr-stats/conf.d/pm.ini.example
/etc/zr-stats/conf.d/web-config.yml.example
/etc/zr-stats/conf.d/zr-stats.conf.example
/lib/systemd/system/zr-pm.service
/lib/systemd/system/zr-stats-daemon.service
/usr/bin/zr-stats
/usr/bin/zr-stats-quota -> zr-stats
/usr/sbin/zr-pm
/usr/sbin/zr-stats-daemon
/usr/share/bash-completion/completions/zr-stats
/usr/share/bash-completion/completions/zr-stats-quota -> zr-stats
/usr/share/man/man8/zr-pm.8.gz
/usr/share/man/man8/zr-stats-daemon.8.gz
/usr/share/man/man8/zr-stats-quota.8.gz
/usr/share/man/man8/zr-stats.8.gz
/usr/share/zr-stats/monitoring/prometheus.yml.example
/usr/share/zr-stats/monitoring/zr-stats-dashboard.json
/usr/share/zr-stats/monitoring/zr-stats.rules.yml
LIST
cat > "$out/want-standin" <<LIST
/usr/lib/$multiarch/libnbx.so.1
/usr/lib/$multiarch/libzr.so.0
/usr/sbin/zrctl
LIST
cat > "$out/want-cgroup" <<LIST
/usr/lib/$multiarch/libnbx.so.1
/usr/lib/$multiarch/libzr.so.0
/usr/sbin/zrctl
/usr/share/man/man8/zrctl.8.gz
LIST
contents "$main" | diff -u "$out/want-main" - || { echo "FAIL: zr-stats package contents"; status=1; }
contents "$cgroup" | diff -u "$out/want-cgroup" - || { echo "FAIL: cgroup platform package contents"; status=1; }
if ! dpkg-deb -f "$cgroup" Conflicts | grep -qw zr-stats-standin-platform; then
    echo "FAIL: the cgroup platform package does not conflict with the stand-in"; status=1
fi
if dpkg-deb -f "$main" Depends | grep -q cgroup; then
    echo "FAIL: zr-stats depends on the cgroup platform"; status=1
fi
contents "$standin" | diff -u "$out/want-standin" - || { echo "FAIL: stand-in package contents"; status=1; }
if dpkg-deb -f "$main" Depends | grep -q standin; then
    echo "FAIL: zr-stats depends on the stand-in"; status=1
fi

root="$out/root"
dpkg-deb -x "$main" "$root"
dpkg-deb -x "$standin" "$root"
got=$(LD_LIBRARY_PATH="$root/usr/lib/$multiarch" "$root/usr/bin/zr-stats" --version)
if [ "$got" != "$version" ]; then
    echo "FAIL: unpacked zr-stats --version printed '$got', want '$version'"; status=1
fi
# The cgroup platform's zrctl on an unpacked copy, over a host without user slices.
croot="$out/croot"
dpkg-deb -x "$cgroup" "$croot"
mkdir -p "$out/fake/proc/self"
: >"$out/fake/proc/self/mountinfo"
got=$(NBX_CGROUP_ROOT="$out/fake" LD_LIBRARY_PATH="$croot/usr/lib/$multiarch" "$croot/usr/sbin/zrctl" list 2>&1) || true
if [ "$got" != "zrctl: ZR limiting is disabled" ]; then
    echo "FAIL: unpacked cgroup zrctl printed '$got'"; status=1
fi
[ $status -eq 0 ] && echo "package contents and --version as expected"
exit $status
