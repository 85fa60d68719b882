#!/usr/bin/env bash
# Installs the dependencies, builds and runs every test but the benchmarks.
#   scripts/test.sh                 plain Release build in build/
#   scripts/test.sh address         ASan+UBSan build in build-asan/, whole suite
#   scripts/test.sh thread          TSan build in build-tsan/, tests labelled tsan
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-plain}
bash scripts/deps.sh
case "$mode" in
  plain)
    BUILD_DIR=build bash scripts/build.sh
    cd build && ctest --output-on-failure -j3 -LE Benchmark ;;
  address)
    BUILD_DIR=build-asan BUILD_TYPE=RelWithDebInfo bash scripts/build.sh -DZR_SANITIZE=address -DZR_BUILD_BENCH=OFF
    cd build-asan
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      ctest --output-on-failure -j2 -LE 'Benchmark|nosan|package' ;;
  thread)
    BUILD_DIR=build-tsan BUILD_TYPE=RelWithDebInfo bash scripts/build.sh -DZR_SANITIZE=thread -DZR_BUILD_BENCH=OFF
    cd build-tsan
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest --output-on-failure -j2 -L tsan ;;
  *) echo "usage: $0 [plain|address|thread]" >&2; exit 2 ;;
esac
