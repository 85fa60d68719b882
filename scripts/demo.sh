#!/usr/bin/env bash
# First run on a fresh machine (as root): installs the build dependencies,
# builds, then runs the collection daemon for a while in a scratch root
# (demo-root/) on the stand-in limits library, which reports the real per-user
# usage of this machine's processes. A small workload runs as user 1001 so that
# at least one limited user has something to show. Stops the daemon with
# SIGTERM after DEMO_SECONDS (default 150) or on Ctrl-C, then prints the rows
# it stored.
#   DEMO_SECONDS=150  how long the daemon runs
#   BUILD_DIR=build   where to build
#   DEMO_BUILD=0      reuse the programs already built in BUILD_DIR
# Nothing outside demo-root/ and the build tree is changed: the daemon sees
# demo-root/ at /etc, /srv, /var/log, /usr/sbin, /usr/bin inside a private
# mount namespace (tests/e2e/nsrun.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD

if [ "$(id -u)" != 0 ]; then
  echo "demo.sh: run as root (the daemon and its mount namespace need root)" >&2
  exit 1
fi

seconds=${DEMO_SECONDS:-150}
case "$seconds" in '' | *[!0-9]*) echo "demo.sh: DEMO_SECONDS must be a number of seconds" >&2; exit 1 ;; esac
build=${BUILD_DIR:-build}
case "$build" in /*) ;; *) build=$top/$build ;; esac
root=$top/demo-root
db=$root/srv/zr-stats/zr-stats.db
log=$root/var/log/zrstats-service.log
demo_uid=1001

if [ "${DEMO_BUILD:-1}" != 0 ]; then
  echo "== installing build dependencies"
  bash scripts/deps.sh
  echo "== building into $build"
  BUILD_DIR=$build bash scripts/build.sh
fi
for program in zr-stats zr-stats-daemon libnbx.so.1; do
  [ -e "$build/$program" ] || { echo "demo.sh: $build/$program is missing; build first" >&2; exit 1; }
done

echo "== preparing the scratch root $root"
mkdir -p "$root/etc/zr-stats/conf.d" "$root/var/log" "$root/srv"
conf=$root/etc/zr-stats/conf.d/demo.conf
[ -f "$conf" ] || printf '# Daemon configuration for the demo (key=value lines).\nkeep_stats_days=7\n' >"$conf"
# The demo user exists only inside the namespace (overlay copy of /etc/passwd).
if ! grep -q "^zrdemo:" "$root/etc/passwd" 2>/dev/null; then
  cp /etc/passwd "$root/etc/passwd.new"
  grep -q "^[^:]*:[^:]*:$demo_uid:" /etc/passwd || echo "zrdemo:x:$demo_uid:$demo_uid:zr-stats demo:/nonexistent:/usr/sbin/nologin" >>"$root/etc/passwd.new"
  mv "$root/etc/passwd.new" "$root/etc/passwd"
fi

daemon_pid=
workload_pid=
stop_requested=0
cleanup() {
  if [ -n "$workload_pid" ]; then kill "$workload_pid" 2>/dev/null || true; fi
  if [ -n "$daemon_pid" ] && kill -0 "$daemon_pid" 2>/dev/null; then
    kill -TERM "$daemon_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT
trap 'stop_requested=1' INT TERM

# A light load (about a tenth of one processor), as uid 1001.
setpriv --reuid=$demo_uid --regid=$demo_uid --clear-groups -- /bin/sh -c \
  'while :; do i=0; while [ $i -lt 200000 ]; do i=$((i+1)); done; sleep 2; done' &
workload_pid=$!

echo "== running $build/zr-stats-daemon for $seconds s (Ctrl-C stops it earlier)"
echo "   its log lines go to $log"
# nsrun.sh execs the daemon, so $! is the daemon's own pid.
/bin/sh tests/e2e/nsrun.sh "$root" -- "$build/zr-stats-daemon" 2>>"$log" &
daemon_pid=$!

elapsed=0
while [ "$elapsed" -lt "$seconds" ] && [ "$stop_requested" = 0 ]; do
  sleep 1 || true
  elapsed=$((elapsed + 1))
  # Ctrl-C reaches the daemon too (same process group); it stops by itself then.
  [ "$stop_requested" = 0 ] || break
  if ! kill -0 "$daemon_pid" 2>/dev/null; then
    status=0
    wait "$daemon_pid" || status=$?
    daemon_pid=
    echo "demo.sh: the daemon ended early (status $status); its log:" >&2
    tail -n 20 "$log" >&2 || true
    exit 1
  fi
  if [ $((elapsed % 30)) = 0 ]; then
    rows=$(sqlite3 "$db" 'SELECT count(*) FROM load_stats' 2>/dev/null || echo 0)
    echo "   ${elapsed}s: $rows rows stored"
  fi
done

echo "== stopping the daemon (SIGTERM)"
kill -TERM "$daemon_pid" 2>/dev/null || true
status=0
wait "$daemon_pid" || status=$?
daemon_pid=
kill "$workload_pid" 2>/dev/null || true
wait "$workload_pid" 2>/dev/null || true
workload_pid=
echo "   daemon exit status: $status"

echo
echo "== load report of the last hour:"
echo "\$ $build/zr-stats --db-path $db --period 1h"
"$build/zr-stats" --db-path "$db" --period 1h || true
echo
echo "== the same rows straight from SQLite:"
query="SELECT uid, datetime(time/1000000, 'unixepoch', 'localtime') AS time, cpu, mem, swap, nproc FROM load_stats ORDER BY time, uid"
echo "\$ sqlite3 -header -column $db \"$query\""
sqlite3 -header -column "$db" "$query" || true

cat <<EOF2

The data stays in $db (run the demo again to add more).
Look at it later with:
  $build/zr-stats --db-path $db --period 1d
  $build/zr-stats --db-path $db --period 1d --csv
  sqlite3 $db "SELECT count(*), min(time), max(time) FROM load_stats"
Start over with: rm -rf demo-root
EOF2
