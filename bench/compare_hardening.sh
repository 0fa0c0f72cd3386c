#!/usr/bin/env bash
# What the hardening flags cost: the daemons of a hardened tree
# (build-bench-hard, NUV_HARDEN=ON, as the packages are built) against those
# of an unhardened one (build-bench-soft, NUV_HARDEN=OFF), on the same
# machine, in interleaved runs, by their medians.
# - nuvrev: one run of nuvrev_bench (from the unhardened tree, so that the
#   floor program is unhardened too) that measures both daemons in every
#   round, with 1 and with 3 destinations.
# - nuvd: nuvd_bench runs that alternate strictly between the two daemons
#   (each run follows one of the other kind); the connection child's CPU
#   time per request, on CPU (schedstat), median of each.
# Usage: bench/compare_hardening.sh [ROUNDS [REQUESTS]]   (default 5, 3000)
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-5}
requests=${2:-3000}
soft=$PWD/build-bench-soft
hard=$PWD/build-bench-hard
cmake -S . -B "$soft" -G Ninja -DNUV_BENCH=ON -DNUV_HARDEN=OFF >/dev/null
cmake -S . -B "$hard" -G Ninja -DNUV_BENCH=ON -DNUV_HARDEN=ON >/dev/null
cmake --build "$hard" --target nuvd nuvrev
cmake --build "$soft" --target nuvd_bench nuvrev_bench

echo "== nuvrev: nuvrev1 unhardened, nuvrev2 hardened"
bench/run_nuvrev_bench.sh "$soft" --rounds $((2 * rounds - 1)) \
    --daemon "$soft/nuvrev/nuvrev" --daemon "$hard/nuvrev/nuvrev"

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
echo "== nuvd: $rounds runs of each, $requests requests back to back"
: >"$soft/nuvd-cpu.txt"
: >"$hard/nuvd-cpu.txt"
for i in $(seq "$rounds"); do
    for tree in "$soft" "$hard"; do
        out=$(bench/run_nuvd_bench.sh "$soft" --requests "$requests" --spaced 300 \
            --daemon "$tree/nuvd/nuvd")
        cpu=$(sed -n 's/^child CPU per request: *[0-9.]* us user+system, \([0-9.]*\) us on CPU.*/\1/p' <<<"$out")
        echo "run $i $(basename "$tree"): child $cpu us on CPU per request"
        echo "$cpu" >>"$tree/nuvd-cpu.txt"
    done
done
s=$(median <"$soft/nuvd-cpu.txt")
h=$(median <"$hard/nuvd-cpu.txt")
echo "nuvd child, median on CPU per request: unhardened $s us, hardened $h us," \
    "hardened / unhardened $(awk -v h="$h" -v s="$s" 'BEGIN { printf "%.3f", h / s }')"
