#!/bin/sh
# Runs a command with a scratch root standing in for the fixed system paths:
#   nsrun.sh ROOT -- CMD [ARGS...]
# Inside a private mount namespace /etc, /usr/sbin and /usr/bin become overlays
# (the host's files below ROOT/etc, ROOT/usr/sbin, ROOT/usr/bin) and /srv and
# /var/log become ROOT/srv and ROOT/var/log. Nothing is mounted or written
# outside ROOT on the host. The command replaces this script (same pid), so
# signals sent to the pid reach it; the exit status is the command's.
set -eu
if [ $# -lt 3 ] || [ "$2" != "--" ]; then
  echo "usage: $0 ROOT -- CMD [ARGS...]" >&2
  exit 125
fi
root=$1
shift 2
if [ "$(id -u)" != 0 ]; then
  echo "nsrun.sh: needs root (mount namespace and overlay mounts)" >&2
  exit 125
fi
mkdir -p "$root"
root=$(cd "$root" && pwd -P)
case "$root" in
  *,* | *:* | *' '*) echo "nsrun.sh: ROOT must not contain ',', ':' or blanks: $root" >&2; exit 125 ;;
esac
for d in /etc /usr/sbin /usr/bin /srv /var/log; do
  [ -d "$d" ] || { echo "nsrun.sh: host has no $d" >&2; exit 125; }
done
mkdir -p "$root/etc" "$root/usr/sbin" "$root/usr/bin" "$root/srv" "$root/var/log" "$root/.work"
# A work directory of its own for every run: the kernel empties an overlay's
# work directory when mounting it, so two runs sharing one (a daemon and a
# report started side by side) could break each other's mount.
work=$(mktemp -d "$root/.work/run.XXXXXX")
mkdir -p "$work/etc" "$work/usr-sbin" "$work/usr-bin"

# --propagation private: none of these mounts travels back to the host.
exec unshare --mount --propagation private -- /bin/sh -c '
  set -e
  r=$1
  w=$2
  shift 2
  mount -t overlay zr-etc -o "lowerdir=/etc,upperdir=$r/etc,workdir=$w/etc" /etc
  mount -t overlay zr-usr-sbin -o "lowerdir=/usr/sbin,upperdir=$r/usr/sbin,workdir=$w/usr-sbin" /usr/sbin
  mount -t overlay zr-usr-bin -o "lowerdir=/usr/bin,upperdir=$r/usr/bin,workdir=$w/usr-bin" /usr/bin
  mount --bind "$r/srv" /srv
  mount --bind "$r/var/log" /var/log
  exec "$@"
' nsrun "$root" "$work" "$@"
