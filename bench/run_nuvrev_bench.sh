#!/usr/bin/env bash
# Runs the reverse daemon's benchmark inside the sandbox and prints its
# figures. Usage: bench/run_nuvrev_bench.sh [BUILD_DIR] [nuvrev_bench options]
# The build directory must be configured with -DNUV_BENCH=ON.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
[ $# -gt 0 ] && shift
cmake -S . -B "$build" -DNUV_BENCH=ON > /dev/null
cmake --build "$build" --target nuvrev_bench
src=$PWD
bld=$(cd "$build" && pwd)
opts=(--ro "$src")
case "$bld" in "$src"/*) ;; *) opts+=(--ro "$bld") ;; esac
exec "$bld/tools/sandbox/sandbox" "${opts[@]}" -- "$bld/bench/nuvrev_bench" "$@"
