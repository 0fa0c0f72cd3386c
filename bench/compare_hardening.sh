#!/usr/bin/env bash
# What the hardening flags cost: the daemons of a hardened tree
# (build-bench-hard, NUV_HARDEN=ON, as the packages are built) against those
# of an unhardened one (build-bench-soft, NUV_HARDEN=OFF), on the same
# machine, in interleaved runs, by their medians.
# - nuvrev: nuvrev_bench (from the unhardened tree, so that the floor
#   program is unhardened too) measures both daemons in every round, with
#   1 and with 3 destinations; twice, once in each order (the second daemon
#   of a round follows a run of its own kind).
# - nuvd: pairs of nuvd_bench runs, one of each daemon, the first of the
#   pair alternating; the connection child's CPU time per request, on CPU
#   (schedstat). The medians of each, and the median of the pairs' ratios
#   (a pair shares the machine's load of its minute).
# Usage: bench/compare_hardening.sh [PAIRS [REQUESTS [NUVREV_ROUNDS]]]
#   (default 10 pairs of 2000 requests, 9 nuvrev rounds)
set -euo pipefail
cd "$(dirname "$0")/.."
pairs=${1:-10}
requests=${2:-2000}
rounds=${3:-9}
soft=$PWD/build-bench-soft
hard=$PWD/build-bench-hard
cmake -S . -B "$soft" -G Ninja -DNUV_BENCH=ON -DNUV_HARDEN=OFF >/dev/null
cmake -S . -B "$hard" -G Ninja -DNUV_BENCH=ON -DNUV_HARDEN=ON >/dev/null
cmake --build "$hard" --target nuvd nuvrev
cmake --build "$soft" --target nuvd_bench nuvrev_bench

echo "== nuvrev: nuvrev1 unhardened, nuvrev2 hardened"
bench/run_nuvrev_bench.sh "$soft" --rounds "$rounds" \
    --daemon "$soft/nuvrev/nuvrev" --daemon "$hard/nuvrev/nuvrev"
echo "== nuvrev: nuvrev1 hardened, nuvrev2 unhardened"
bench/run_nuvrev_bench.sh "$soft" --rounds "$rounds" \
    --daemon "$hard/nuvrev/nuvrev" --daemon "$soft/nuvrev/nuvrev"

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# The child's CPU time per request, on CPU, of one run of the daemon.
nuvd_run() { # TREE
    bench/run_nuvd_bench.sh "$soft" --requests "$requests" --spaced 300 --daemon "$1/nuvd/nuvd" |
        sed -n 's/^child CPU per request: *[0-9.]* us user+system, \([0-9.]*\) us on CPU.*/\1/p'
}
echo "== nuvd: $pairs pairs of runs, $requests requests back to back"
soft_cpu=() hard_cpu=() ratios=()
for i in $(seq "$pairs"); do
    if [ $((i % 2)) -eq 1 ]; then
        s=$(nuvd_run "$soft")
        h=$(nuvd_run "$hard")
    else
        h=$(nuvd_run "$hard")
        s=$(nuvd_run "$soft")
    fi
    soft_cpu+=("$s") hard_cpu+=("$h")
    ratios+=("$(awk -v h="$h" -v s="$s" 'BEGIN { printf "%.3f", h / s }')")
    echo "pair $i: unhardened $s us, hardened $h us on CPU per request (ratio ${ratios[-1]})"
done
echo "nuvd child, median on CPU per request: unhardened $(printf '%s\n' "${soft_cpu[@]}" | median) us," \
    "hardened $(printf '%s\n' "${hard_cpu[@]}" | median) us;" \
    "median of the pairs' ratios hardened / unhardened $(printf '%s\n' "${ratios[@]}" | median)"
