#!/bin/sh
# Runs zr-pm (stand-in limits library fed by a fixture) and a real Prometheus
# server scraping it on loopback, then runs every query of the dashboard and
# its host and user selectors against that server: each must return data.
# The fs_ panels need group quotas on the root filesystem, which a kernel
# without quotas does not give: their series come from a fixture exposition
# (dashboard_fs.prom) that node_exporter's textfile collector serves as a
# second target beside zr-pm, so every query must return data.
# Usage: dashboard_test.sh <zr-pm binary> <dashboard.json> <fixture> <fs exposition>
set -eu
# In a network namespace of its own (root): the ports below are the test's.
if [ -z "${ZR_DASHBOARD_OWN_NET:-}" ]; then
    ZR_DASHBOARD_OWN_NET=1 exec unshare -n sh -c 'ip link set lo up && exec sh "$0" "$@"' "$0" "$@"
fi
zr_pm=$1 dashboard=$2 fixture=$3 fs_exposition=$4
tmp=$(mktemp -d)
pids=""
cleanup() {
    for p in $pids; do kill "$p" 2>/dev/null || true; done
    for p in $pids; do wait "$p" 2>/dev/null || true; done
    umount -l "$tmp/etc" 2>/dev/null || true
    rm -rf "$tmp"
}
trap cleanup EXIT

free_port() {
    p=$1
    while ss -Hltn "sport = :$p" | grep -q .; do p=$((p + 1)); done
    echo "$p"
}
pm_port=$(free_port $((20000 + $$ % 10000)))
prom_port=$(free_port $((pm_port + 1)))
fs_port=$(free_port $((prom_port + 1)))

# zr-pm reads its port from the fixed /etc/zr-stats/conf.d/pm.ini: give it an
# /etc of its own in a private mount namespace.
mkdir -p "$tmp/upper/zr-stats/conf.d" "$tmp/work" "$tmp/etc"
printf '[server]\nport = %s\n' "$pm_port" > "$tmp/upper/zr-stats/conf.d/pm.ini"
NBX_FIXTURE=$fixture unshare -m --propagation private sh -c '
    mount -t overlay overlay -o "lowerdir=/etc,upperdir=$1/upper,workdir=$1/work" /etc &&
    exec "$2"' sh "$tmp" "$zr_pm" >"$tmp/zr-pm.log" 2>&1 &
pids="$!"

mkdir "$tmp/textfile"
cp "$fs_exposition" "$tmp/textfile/fs.prom"
prometheus-node-exporter --collector.disable-defaults --collector.textfile \
    --collector.textfile.directory="$tmp/textfile" --web.disable-exporter-metrics \
    --web.listen-address="127.0.0.1:$fs_port" >"$tmp/node-exporter.log" 2>&1 &
pids="$pids $!"

cat > "$tmp/prometheus.yml" <<CONF
global:
  scrape_interval: 1s
scrape_configs:
  - job_name: zr-pm
    static_configs:
      - targets: ['127.0.0.1:$pm_port']
  - job_name: fs-fixture
    static_configs:
      - targets: ['127.0.0.1:$fs_port']
CONF
prometheus --config.file="$tmp/prometheus.yml" --storage.tsdb.path="$tmp/data" \
    --web.listen-address="127.0.0.1:$prom_port" >"$tmp/prometheus.log" 2>&1 &
pids="$pids $!"

api="http://127.0.0.1:$prom_port/api/v1"
query() { curl -sf "$api/query" --data-urlencode "query=$1"; }

# Ready when Prometheus holds at least 5 successful scrapes of zr-pm.
tries=0
until [ "$(query 'count_over_time(up{job="zr-pm"}[1m]) and min_over_time(up{job="zr-pm"}[1m]) == 1' 2>/dev/null |
           jq -r '.data.result[0].value[1] // 0')" -ge 5 ] 2>/dev/null; do
    tries=$((tries + 1))
    if [ $tries -gt 120 ]; then
        echo "FAIL: Prometheus never got 5 scrapes of zr-pm"; cat "$tmp/zr-pm.log" "$tmp/prometheus.log" | tail -30
        exit 1
    fi
    sleep 0.5
done

# And the fixture's fs_ series are in.
tries=0
until [ "$(query 'count(fs_used_files)' 2>/dev/null | jq -r '.data.result[0].value[1] // 0')" -ge 1 ] 2>/dev/null; do
    tries=$((tries + 1))
    if [ $tries -gt 120 ]; then
        echo "FAIL: Prometheus never got the fs_ fixture series"; tail -30 "$tmp/node-exporter.log" "$tmp/prometheus.log"
        exit 1
    fi
    sleep 0.5
done

passes=0 fails=0
check() {  # title, expression
    answer=$(query "$2") || { echo "FAIL [$1]: query refused: $2"; fails=$((fails + 1)); return; }
    n=$(echo "$answer" | jq '.data.result | length')
    if [ "$n" -gt 0 ]; then
        passes=$((passes + 1))
    else
        echo "FAIL [$1]: no data for: $2"; fails=$((fails + 1))
    fi
}

# Grafana's variables, as the dashboard's "All" choices and defaults expand them.
jq -r '.panels[] | .title as $t | .targets[] | "\($t)\t\(.expr)"' "$dashboard" |
    sed -e 's/\$__rate_interval/15s/g' -e 's/\$instance/.*/g' -e 's/\$user/.*/g' \
        -e 's/\$cpu_unit/1000000/g' > "$tmp/queries"
[ -s "$tmp/queries" ] || { echo "FAIL: no queries in $dashboard"; exit 1; }
while IFS="$(printf '\t')" read -r title expr; do
    check "$title" "$expr"
done < "$tmp/queries"

# The selectors: label_values(<metric>{...}, <label>).
for var in instance user; do
    sel=$(jq -r --arg v "$var" '.templating.list[] | select(.name == $v) | .definition' "$dashboard" |
          sed -e 's/\$instance/.*/g')
    metric=$(echo "$sel" | sed -n 's/^label_values(\(.*\), *\([a-z_]*\))$/\1/p')
    label=$(echo "$sel" | sed -n 's/^label_values(\(.*\), *\([a-z_]*\))$/\2/p')
    values=$(curl -sf "$api/label/$label/values" --data-urlencode "match[]=$metric" -G | jq '.data | length')
    if [ "$values" -gt 0 ]; then passes=$((passes + 1)); else
        echo "FAIL [selector $var]: no values for $sel"; fails=$((fails + 1)); fi
done

echo "$passes passed, $fails failed"
[ "$fails" -eq 0 ]
