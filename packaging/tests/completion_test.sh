#!/usr/bin/env bash
# Completes command lines with the bash completion script and compares the
# candidates with the expected ones. Usage: completion_test.sh <completion file>
set -u
. "$1"

fails=0 passes=0
# Each case: expected candidates (sorted, space separated) | the words, the
# last one being completed.
check() {
    local want="$1"
    shift
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _zr_stats_complete
    local got
    got=$(printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//')
    if [ "$got" = "$want" ]; then
        passes=$((passes + 1))
    else
        fails=$((fails + 1))
        echo "FAIL: [$*] want [$want] got [$got]"
    fi
}

check "--db-path --display-username" zr-stats --d
check "--db-path --display-name" zr-stats-quota --d
check "--faults-only" zr-stats --fa
check "" zr-stats-quota --fa
check "--gid --group --groupquota" /usr/bin/zr-stats-quota --g
check "" zr-stats --g
check "--user --userquota" zr-stats-quota --user
check "Cpu CpuF CpuL" zr-stats -o Cp
check "Cpu CpuF CpuL" zr-stats --order-by C
check "MemF" zr-stats --order-by MemF
check "memf,NprocF" zr-stats --list-faults-only memf,N
check "CpuF" zr-stats --list-faults-only C
check "10m 12h 1d 1h" zr-stats --period 1
check "" zr-stats --uid 1
check "root" zr-stats -u roo
check "root" zr-stats-quota -g roo
check "--isp" zr-stats --i
check "-g" zr-stats-quota -g
check "" zr-stats -g

echo "$passes passed, $fails failed"
[ "$fails" -eq 0 ]
