#!/bin/sh
# Runs pm_web_bench once and prints zr-pm's figures over node_exporter's for
# each size, plain and with TLS plus basic auth: scrape time (wall), the
# server's CPU per scrape, and resident memory after the scrapes. Exits 1
# when a time ratio is above 0.1 or a memory ratio above 0.25.
# Usage: bench/pm/web_bench_ratios.sh [build dir] [extra benchmark flags...]
set -eu
build=${1:-build}
[ $# -gt 0 ] && shift
json=$(mktemp)
trap 'rm -f "$json"' EXIT
"$build/bench/pm_web_bench" --benchmark_format=json "$@" > "$json"
jq -r '
  [.benchmarks[] | select(.error_occurred | not)
   | {who: (if (.name | test("ZrPm")) then "pm" else "ne" end),
      key: (.name | capture("/(?<users>[0-9]+)/(?<tls>[01])/") | "\(.users) users, \(if .tls == "1" then "TLS+basic auth" else "plain" end)"),
      time: .real_time, cpu: .server_cpu_ms, rss: .rss_kib}]
  | group_by(.key)[]
  | (map(select(.who == "pm"))[0]) as $pm | (map(select(.who == "ne"))[0]) as $ne
  | "\($pm.key): time \($pm.time*100|round/100) ms / \($ne.time*100|round/100) ms = \($pm.time/$ne.time*1000|round/1000)"
    + ", server CPU \($pm.cpu/$ne.cpu*1000|round/1000)"
    + ", RSS \($pm.rss|floor) KiB / \($ne.rss|floor) KiB = \($pm.rss/$ne.rss*1000|round/1000)"
    + (if ($pm.time/$ne.time) > 0.1 or ($pm.rss/$ne.rss) > 0.25 then "  OVER" else "" end)
' "$json" | tee /dev/stderr | { ! grep -q 'OVER$'; }
