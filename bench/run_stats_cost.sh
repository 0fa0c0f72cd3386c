#!/usr/bin/env bash
# What the daemons' counters cost: the same tree built with counting (BUILD_DIR,
# default build-bench) and with counting compiled out (BUILD_DIR-nostats,
# -DNUV_STATS=OFF), measured side by side in interleaved rounds inside the
# sandbox. nuvrev: CPU time per trap and rate of both against the floor
# program and against each other; nuvd: the connection child's CPU time per
# request of both; and strace -c of both, per trap and per request.
# Usage: bench/run_stats_cost.sh [BUILD_DIR [ROUNDS [NUVD_PROGRAM]]]
# NUVD_PROGRAM: nuvd (the shipped build, 10 ms after every PDU: slow) or
# nuvd_fast (default: every pause divided by 1000, so the child is never
# idle and counting weighs the most).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
rounds=${2:-9}
nuvd_program=${3:-nuvd_fast}
nostats=$build-nostats
# strace counts the system calls.
if ! command -v strace >/dev/null; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends strace
fi
cmake -S . -B "$build" -G Ninja -DNUV_BENCH=ON -DNUV_STATS=ON >/dev/null
cmake -S . -B "$nostats" -G Ninja -DNUV_BENCH=ON -DNUV_STATS=OFF >/dev/null
cmake --build "$build" --target nuvrev_bench nuvd_bench nuvd_fast
cmake --build "$nostats" --target nuvrev nuvd nuvd_fast
src=$PWD
bld=$(cd "$build" && pwd)
off=$(cd "$nostats" && pwd)
opts=(--ro "$src")
for d in "$bld" "$off"; do
    case "$d" in "$src"/*) ;; *) opts+=(--ro "$d") ;; esac
done
status=0
echo "== nuvrev: counting in (nuvrev1) and compiled out (nuvrev2)"
"$bld/tools/sandbox/sandbox" "${opts[@]}" -- "$bld/bench/nuvrev_bench" --rounds "$rounds" \
    --daemon "$bld/nuvrev/nuvrev" --daemon "$off/nuvrev/nuvrev" --strace || status=1
echo "== nuvd: counting in (nuvd1) and compiled out (nuvd2), $nuvd_program"
requests=10000
[ "$nuvd_program" = nuvd ] && requests=1000
"$bld/tools/sandbox/sandbox" "${opts[@]}" -- "$bld/bench/nuvd_bench" --rounds "$rounds" \
    --requests "$requests" --daemon "$bld/nuvd/$nuvd_program" --daemon "$off/nuvd/$nuvd_program" \
    --strace || status=1
exit "$status"
