#!/usr/bin/env bash
# What the hardening flags cost: the daemons of a hardened tree
# (BUILD_DIR, default build-bench: NUV_HARDEN=ON, as the packages are built)
# against those of an unhardened one (BUILD_DIR-unhardened, NUV_HARDEN=OFF),
# measured side by side in interleaved rounds inside the sandbox, by the
# benchmarks' own medians. Every comparison runs twice, once in each order
# (the second daemon of a round follows a run of its own kind).
# - nuvrev: nuvrev_bench of the unhardened tree (so that the floor program
#   is unhardened too), both daemons in every round, 1 and 3 destinations.
# - nuvd: nuvd_bench --rounds, the connection child's CPU time per request
#   of both, the ratio taken per round: nuvd_fast (every pause divided by
#   1000, so the child is never idle and its own code weighs the most),
#   10,000 requests a round, and the shipped nuvd, 1,000 requests a round.
# Both trees must lie inside the source tree, which the sandbox shows.
# Usage: bench/compare_hardening.sh [BUILD_DIR [ROUNDS]]   (default 9 rounds)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
rounds=${2:-9}
cmake -S . -B "$build" -G Ninja -DNUV_BENCH=ON -DNUV_HARDEN=ON >/dev/null
cmake -S . -B "$build-unhardened" -G Ninja -DNUV_BENCH=ON -DNUV_HARDEN=OFF >/dev/null
cmake --build "$build" --target nuvd nuvd_fast nuvrev
cmake --build "$build-unhardened" --target nuvd_fast
hard=$(cd "$build" && pwd)
soft=$(cd "$build-unhardened" && pwd)
status=0
for order in "$soft $hard" "$hard $soft"; do
    read -r first second <<<"$order"
    echo "== nuvrev: nuvrev1 $(basename "$first"), nuvrev2 $(basename "$second")"
    bench/run_nuvrev_bench.sh "$soft" --rounds "$rounds" --daemon "$first/nuvrev/nuvrev" \
        --daemon "$second/nuvrev/nuvrev" || status=1
    echo "== nuvd_fast: nuvd1 $(basename "$first"), nuvd2 $(basename "$second")"
    bench/run_nuvd_bench.sh "$soft" --rounds "$rounds" --requests 10000 \
        --daemon "$first/nuvd/nuvd_fast" --daemon "$second/nuvd/nuvd_fast" || status=1
    echo "== nuvd: nuvd1 $(basename "$first"), nuvd2 $(basename "$second")"
    bench/run_nuvd_bench.sh "$soft" --rounds "$rounds" --requests 1000 \
        --daemon "$first/nuvd/nuvd" --daemon "$second/nuvd/nuvd" || status=1
done
exit "$status"
