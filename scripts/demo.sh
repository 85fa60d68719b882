#!/usr/bin/env bash
# First run on a fresh machine (as root): installs the build dependencies,
# builds, then shows real per-user limits, usage and limit hits of this
# machine's own kernel:
#   - makes control groups (systemd-style user slices user-UID.slice) for two
#     demo users, with a CPU, a memory and a process limit each;
#   - runs a workload as each user that hits all three limits;
#   - runs the collection daemon for DEMO_SECONDS on the control-group limits
#     library (build/cgroup/libnbx.so.1) in a scratch root (demo-root/);
#   - prints the stored rows with their limits and fault counts, zrctl list,
#     and one scrape of zr-pm for the same users;
#   - removes the control groups it made.
# On a host without usable control groups it falls back to the stand-in
# library, which reports the users' processes from /proc with every limit 0.
#   DEMO_SECONDS=150  how long the daemon runs
#   BUILD_DIR=build   where to build
#   DEMO_BUILD=0      reuse the programs already built in BUILD_DIR
# Ends with status 1 when the run (not stopped early) stored no new row.
# Outside demo-root/ and the build tree only the demo's own control groups are
# made (and removed on every way out); the daemon and the exporter see
# demo-root/ at /etc, /srv, /var/log, /usr/sbin, /usr/bin inside a private
# mount namespace (tests/e2e/nsrun.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD

if [ "$(id -u)" != 0 ]; then
  echo "demo.sh: run as root (control groups, the daemon and its mount namespace need root)" >&2
  exit 1
fi

seconds=${DEMO_SECONDS:-150}
case "$seconds" in '' | *[!0-9]*) echo "demo.sh: DEMO_SECONDS must be a number of seconds" >&2; exit 1 ;; esac
build=${BUILD_DIR:-build}
case "$build" in /*) ;; *) build=$top/$build ;; esac
root=$top/demo-root
db=$root/srv/zr-stats/zr-stats.db
log=$root/var/log/zrstats-service.log

if [ "${DEMO_BUILD:-1}" != 0 ]; then
  echo "== installing build dependencies"
  bash scripts/deps.sh
  echo "== building into $build"
  BUILD_DIR=$build bash scripts/build.sh
fi
for program in zr-stats zr-stats-daemon zr-pm libnbx.so.1 cgroup/libnbx.so.1 cgroup/zrctl; do
  [ -e "$build/$program" ] || { echo "demo.sh: $build/$program is missing; build first" >&2; exit 1; }
done

# --- control groups -------------------------------------------------------
# Demo users: uid, CPU limit (% of one CPU), memory limit (MiB), process limit.
demo_users=("1001 30 64 12" "1002 15 48 8")
mode=standin
mounts=()   # v1: the hierarchies' mount points; v2: the unified one
made=()     # directories made here, removed in reverse order
# Mount point of a v1 hierarchy carrying controller $1, else nothing.
v1_mount() { awk -v c="$1" '$0 ~ / - cgroup / { n = split($NF, o, ","); for (i = 1; i <= n; i++) if (o[i] == c) { print $5; exit } }' /proc/self/mountinfo; }
v2_mount() { awk '$0 ~ / - cgroup2 / { print $5; exit }' /proc/self/mountinfo; }
if [ -n "$(v1_mount memory)" ] && [ -n "$(v1_mount pids)" ]; then
  mode=v1
  for c in cpu cpuacct memory pids blkio; do
    m=$(v1_mount "$c")
    [ -n "$m" ] || continue
    case " ${mounts[*]:-} " in *" $m "*) ;; *) mounts+=("$m") ;; esac
  done
elif m=$(v2_mount) && [ -n "$m" ] && [ -d "$m/user.slice" ] &&
    grep -qw memory "$m/user.slice/cgroup.subtree_control" 2>/dev/null &&
    grep -qw pids "$m/user.slice/cgroup.subtree_control" 2>/dev/null; then
  mode=v2
  mounts=("$m")
fi
if [ "$mode" != standin ]; then
  for u in "${demo_users[@]}"; do
    set -- $u
    for m in "${mounts[@]}"; do
      if [ -e "$m/user.slice/user-$1.slice" ]; then
        echo "demo.sh: $m/user.slice/user-$1.slice exists already (a real user's?); using the stand-in" >&2
        mode=standin
      fi
    done
  done
fi

workload_pids=()
daemon_pid=
pm_pid=
stop_requested=0
cleanup() {
  set +e
  for pid in "${workload_pids[@]:-}"; do [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null; done
  workload_pids=()
  [ -n "$pm_pid" ] && kill -TERM "$pm_pid" 2>/dev/null
  if [ -n "$daemon_pid" ] && kill -0 "$daemon_pid" 2>/dev/null; then kill -TERM "$daemon_pid" 2>/dev/null; fi
  # Everything still in a demo group is the demo's: kill it, then remove the
  # groups (a group with processes cannot be removed). Control files report
  # size 0, so their content is read to see whether any process is left.
  local i dir tries procs
  for ((i = ${#made[@]} - 1; i >= 0; i--)); do
    dir=${made[i]}
    [ -d "$dir" ] || continue
    for tries in $(seq 100); do
      procs=$(cat "$dir/cgroup.procs" 2>/dev/null)
      [ -n "$procs" ] || break
      kill -KILL $procs 2>/dev/null
      sleep 0.1
    done
    for tries in $(seq 50); do rmdir "$dir" 2>/dev/null && break; sleep 0.1; done
    [ -d "$dir" ] && echo "demo.sh: could not remove $dir" >&2
  done
  made=()
}
trap cleanup EXIT
trap 'stop_requested=1' INT TERM

write() { echo "$2" >"$1"; }
if [ "$mode" != standin ]; then
  echo "== making control groups for the demo users ($mode, under ${mounts[*]})"
  for m in "${mounts[@]}"; do
    if [ ! -d "$m/user.slice" ]; then mkdir "$m/user.slice"; made+=("$m/user.slice"); fi
  done
  for u in "${demo_users[@]}"; do
    set -- $u
    for m in "${mounts[@]}"; do mkdir "$m/user.slice/user-$1.slice"; made+=("$m/user.slice/user-$1.slice"); done
    if [ "$mode" = v1 ]; then
      s=user.slice/user-$1.slice
      write "$(v1_mount cpu)/$s/cpu.cfs_period_us" 100000
      write "$(v1_mount cpu)/$s/cpu.cfs_quota_us" $(($2 * 1000))
      write "$(v1_mount memory)/$s/memory.limit_in_bytes" $(($3 << 20))
      # Memory plus swap: 32 MiB of swap on top (where swap is accounted).
      sw=$(v1_mount memory)/$s/memory.memsw.limit_in_bytes
      [ -e "$sw" ] && write "$sw" $((($3 + 32) << 20))
      write "$(v1_mount pids)/$s/pids.max" "$4"
    else
      s=${mounts[0]}/user.slice/user-$1.slice
      [ -e "$s/cpu.max" ] && write "$s/cpu.max" "$(($2 * 1000)) 100000"
      write "$s/memory.max" $(($3 << 20))
      [ -e "$s/memory.swap.max" ] && write "$s/memory.swap.max" $((32 << 20))
      write "$s/pids.max" "$4"
    fi
    echo "   user-$1.slice: CPU $2%, memory $3 MiB, swap 32 MiB, $4 processes"
  done
fi

# Runs a shell command as user $1 inside the user's control groups.
as_user() {
  local uid=$1 m
  shift
  (
    if [ "$mode" != standin ]; then
      for m in "${mounts[@]}"; do echo "$BASHPID" >"$m/user.slice/user-$uid.slice/cgroup.procs"; done
    fi
    exec setpriv --reuid="$uid" --regid="$uid" --clear-groups -- /bin/sh -c "$*"
  ) </dev/null >/dev/null 2>&1
}
# Each user: one process spinning against its CPU limit, and every 10 s a
# string past its memory limit (the kernel kills that process; the failed
# charges are counted) and a burst of processes past its process limit.
for u in "${demo_users[@]}"; do
  set -- $u
  if [ "$mode" = standin ]; then
    # No limit to hold it: about a tenth of one processor.
    as_user "$1" 'while :; do i=0; while [ $i -lt 200000 ]; do i=$((i+1)); done; sleep 2; done' &
  else
    as_user "$1" 'while :; do :; done' &
  fi
  workload_pids+=($!)
  disown $!
  (
    while :; do
      as_user "$1" 'x=$(head -c '$(($3 * 3))'000000 /dev/zero | tr "\\0" x); echo ${#x}' || true
      as_user "$1" 'i=0; while [ $i -lt 40 ]; do sleep 1 & i=$((i + 1)); done; wait' || true
      sleep 10
    done
  ) 2>/dev/null &
  workload_pids+=($!)
  disown $!
done

echo "== preparing the scratch root $root"
mkdir -p "$root/etc/zr-stats/conf.d" "$root/var/log" "$root/srv"
conf=$root/etc/zr-stats/conf.d/demo.conf
[ -f "$conf" ] || printf '# Daemon configuration for the demo (key=value lines).\nkeep_stats_days=7\n' >"$conf"
# The demo users exist only inside the namespace (overlay copy of /etc/passwd).
cp /etc/passwd "$root/etc/passwd.new"
for u in "${demo_users[@]}"; do
  set -- $u
  grep -q "^[^:]*:[^:]*:$1:" "$root/etc/passwd.new" ||
    echo "zrdemo$1:x:$1:$1:zr-stats demo:/nonexistent:/usr/sbin/nologin" >>"$root/etc/passwd.new"
done
mv "$root/etc/passwd.new" "$root/etc/passwd"
# A port of our own for the exporter.
port=
for candidate in $(shuf -i 20000-60000 -n 50); do
  if ! ss -Hltn "sport = :$candidate" | grep -q .; then port=$candidate; break; fi
done
printf '[server]\nport = %s\n' "${port:-9099}" >"$root/etc/zr-stats/conf.d/pm.ini"

if [ "$mode" = standin ]; then
  libdir=$build
  echo "   no usable per-user control groups here: the stand-in library (limits 0) is used"
else
  libdir=$build/cgroup
fi
rows_before=$(sqlite3 "$db" 'SELECT count(*) FROM load_stats' 2>/dev/null || echo 0)
echo "== running $build/zr-stats-daemon for $seconds s on $libdir/libnbx.so.1 (Ctrl-C stops it earlier)"
echo "   its log lines go to $log"
# nsrun.sh execs the program, so $! is the program's own pid.
env -u NBX_FIXTURE -u NBX_CGROUP_ROOT LD_LIBRARY_PATH="$libdir" \
  /bin/sh tests/e2e/nsrun.sh "$root" -- "$build/zr-stats-daemon" 2>>"$log" &
daemon_pid=$!
env -u NBX_FIXTURE -u NBX_CGROUP_ROOT LD_LIBRARY_PATH="$libdir" \
  /bin/sh tests/e2e/nsrun.sh "$root" -- "$build/zr-pm" >/dev/null 2>>"$root/var/log/zr-pm.log" &
pm_pid=$!

elapsed=0
while [ "$elapsed" -lt "$seconds" ] && [ "$stop_requested" = 0 ]; do
  sleep 1 || true
  elapsed=$((elapsed + 1))
  [ "$stop_requested" = 0 ] || break
  if ! kill -0 "$daemon_pid" 2>/dev/null; then
    status=0
    wait "$daemon_pid" || status=$?
    daemon_pid=
    # Ctrl-C reaches the daemon too (same process group): it stops cleanly.
    if [ "$status" = 0 ]; then stop_requested=1; break; fi
    echo "demo.sh: the daemon ended early (status $status); its log:" >&2
    tail -n 20 "$log" >&2 || true
    exit 1
  fi
  if [ "$elapsed" = 5 ] && [ -n "$port" ]; then
    curl -s --max-time 10 "http://127.0.0.1:$port/metrics" >/dev/null || true  # the exporter's first sample
  fi
  if [ $((elapsed % 30)) = 0 ]; then
    rows=$(sqlite3 "$db" 'SELECT count(*) FROM load_stats' 2>/dev/null || echo 0)
    echo "   ${elapsed}s: $rows rows stored"
  fi
done

echo "== control tool: $libdir/zrctl list"
if [ "$mode" = standin ]; then "$build/zrctl" list || true; else env -u NBX_CGROUP_ROOT "$libdir/zrctl" list || true; fi
if [ -n "$port" ]; then
  echo
  echo "== one scrape of zr-pm (port $port), the demo users' series:"
  users_re=$(for u in "${demo_users[@]}"; do set -- $u; printf 'uid="%s"|' "$1"; done)
  curl -s --max-time 30 "http://127.0.0.1:$port/metrics" | grep -E "^zr_[a-z_]+\{.*(${users_re%|})" || true
fi

echo
echo "== stopping the daemon and the exporter (SIGTERM)"
kill -TERM $daemon_pid $pm_pid 2>/dev/null || true
status=0
[ -z "$daemon_pid" ] || wait "$daemon_pid" || status=$?
[ -z "$pm_pid" ] || wait "$pm_pid" 2>/dev/null || true
daemon_pid=
pm_pid=
echo "   daemon exit status: $status"
cleanup
echo "   the demo's control groups are removed"

echo
echo "== load report of the last hour:"
echo "\$ $build/zr-stats --db-path $db --period 1h"
"$build/zr-stats" --db-path "$db" --period 1h || true
echo
echo "== the same rows straight from SQLite:"
query="SELECT uid, datetime(time/1000000, 'unixepoch', 'localtime') AS time, cpu, cpu_limit, cpu_fault, mem, mem_limit, mem_fault, nproc, nproc_limit, nproc_fault FROM load_stats ORDER BY time, uid"
echo "\$ sqlite3 -header -column $db \"$query\""
sqlite3 -header -column "$db" "$query" || true

rows_after=$(sqlite3 "$db" 'SELECT count(*) FROM load_stats' 2>/dev/null || echo 0)
if [ "$stop_requested" = 0 ] && [ "$rows_after" -le "$rows_before" ]; then
  echo "demo.sh: no row was stored in $seconds s (daemon log: $log)" >&2
  tail -n 20 "$log" >&2 || true
  exit 1
fi
echo "== $((rows_after - rows_before)) rows stored in this run"

cat <<EOF2

The data stays in $db (run the demo again to add more).
Look at it later with:
  $build/zr-stats --db-path $db --period 1d
  $build/zr-stats --db-path $db --period 1d --csv
  sqlite3 $db "SELECT count(*), min(time), max(time) FROM load_stats"
Start over with: rm -rf demo-root
EOF2
