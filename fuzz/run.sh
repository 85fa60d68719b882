#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each one on its seed corpus.
#   fuzz/run.sh [seconds per target] [build dir]     (defaults: 5, build-fuzz)
# New inputs go to a scratch directory; the seed corpus stays as committed. A
# crash or a failed check stops the run with the target's report and status.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-5}
build=${2:-build-fuzz}
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZR_FUZZ=ON -DZR_BUILD_TESTS=OFF -DZR_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j2 --target fuzz
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
root=$(pwd)
mkdir -p "$build/fuzz/artifacts"
for corpus in fuzz/corpus/*/; do
  name=$(basename "$corpus")
  mkdir -p "$scratch/$name"
  log="$scratch/$name.log"
  echo "== ${name}_fuzzer (${seconds}s)"
  if ! (cd "$scratch" && "$root/$build/fuzz/${name}_fuzzer" -max_total_time="$seconds" \
          -print_final_stats=1 -artifact_prefix="$root/$build/fuzz/artifacts/${name}-" \
          "$scratch/$name" "$root/$corpus" >"$log" 2>&1); then
    cat "$log"
    echo "${name}_fuzzer failed; the input is in $build/fuzz/artifacts/" >&2
    exit 1
  fi
  grep -E '^stat::number_of_executed_units|^Done ' "$log" || tail -n 3 "$log"
done
