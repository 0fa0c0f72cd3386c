#!/usr/bin/env bash
# The daemons against their floor programs, in rounds started together. In
# every round the daemon and its floor run each in a sandbox of its own,
# started at the same moment, and each measures only once both are ready
# (a barrier directory that both sandboxes see): both see the same machine.
# The CPU time per request or trap of the relaying process (nuvd's
# connection child, nuvrev's main process, the floor itself) is taken per
# round, and so is the ratio of the daemon's to its floor's; the median of
# the ratios and their range are printed. Then one more run of each side
# under strace -c (system calls per request or trap) and one under callgrind
# (user instructions per request or trap), the peak resident memory of every
# process against its target, and the load of the machine before and after.
#
#   nuvd_fast (10,000 requests a round, every pause divided by 1000) against
#     nuvd_floor with the same divisor;
#   nuvd, the shipped build (1,000 requests, the 10 ms pause after each
#     answer), against nuvd_floor;
#   nuvrev (10,000 traps a round) against trap_floor with 1, 10 and 25
#     bindings, to 1 and to 3 destinations.
#
# Needs strace and valgrind (callgrind and callgrind_annotate); strace is
# installed when it is missing. The daemons run inside the sandbox runner
# only. NUV_BENCH_CPUS="4-7" puts both sides of every round, with every
# process of their sandboxes, on those processors (taskset); "A B" puts
# each side on a processor of its own, the two swapped from round to round.
# NUV_BENCH_NUVREV_CPUS does the same for nuvrev's rounds alone (its
# benchmark's sinks spin: give its sides more than one processor).
#
# Usage: bench/run_floor.sh [BUILD_DIR [ROUNDS [WHAT]]]; BUILD_DIR
# default build-bench (configured with -DNUV_BENCH=ON here), ROUNDS default
# 9 (at least 8 for the figures of docs/performance.md), WHAT one of all
# (default), nuvd, nuvrev, or nuvd_fast (its rounds alone).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
rounds=${2:-9}
what=${3:-all}
if ! command -v strace >/dev/null; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends strace
fi
cmake -S . -B "$build" -G Ninja -DNUV_BENCH=ON >/dev/null
cmake --build "$build" --target nuvd_bench nuvrev_bench nuvd nuvd_fast nuvd_floor nuvrev \
    trap_floor sandbox
src=$PWD
bld=$(cd "$build" && pwd)
work=$bld/floor-rounds
rm -rf "$work"
mkdir -p "$work"
views=(--ro "$src")
case "$bld" in "$src"/*) ;; *) views+=(--ro "$bld") ;; esac
sandbox=$bld/tools/sandbox/sandbox
status=0

load() {
    cut -d' ' -f1-3 /proc/loadavg
}

# field NAME LINE: the value after NAME in a "side ..." line.
field() {
    awk -v k="$1" '{ for (i = 1; i < NF; i++) if ($i == k) { print $(i + 1); exit } }' <<<"$2"
}

# median_range: the median, lowest and highest of the numbers on stdin.
median_range() {
    sort -g | awk '{ v[NR] = $1 } END {
        if (NR == 0) { print "- - -"; exit }
        m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
        printf "%.3f %.3f %.3f\n", m, v[1], v[NR] }'
}

# pin SIDE ROUND: the command prefix that puts a side of a round on its
# processors. NUV_BENCH_CPUS naming one list ("4-7") puts both sides on it;
# naming two ("6 7") puts the daemon on the first in odd rounds and on the
# second in even ones, the floor on the other.
pin() {
    # shellcheck disable=SC2206
    local cpus=(${pin_cpus:-})
    case ${#cpus[@]} in
    1) echo "taskset -c ${cpus[0]}" ;;
    2) echo "taskset -c ${cpus[$(((${2} + ${1}) % 2))]}" ;;
    esac
}

# pair OUT ROUND BENCH ARGS... -- DAEMON FLOOR: one round, both sides
# started together; their "side" lines in OUT.daemon and OUT.floor.
pair() {
    local out=$1 round=$2 bench=$3
    shift 3
    local args=()
    while [ "$1" != -- ]; do
        args+=("$1")
        shift
    done
    local daemon=$2 floor=$3
    local barrier
    barrier=$(mktemp -d "$work/barrier.XXXXXX")
    # shellcheck disable=SC2046
    $(pin 1 "$round") "$sandbox" "${views[@]}" --rw "$barrier" -- "$bench" "${args[@]}" \
        --side "$daemon" --barrier "$barrier" --together 2 >"$out.daemon" 2>&1 &
    local a=$!
    # shellcheck disable=SC2046
    $(pin 0 "$round") "$sandbox" "${views[@]}" --rw "$barrier" -- "$bench" "${args[@]}" \
        --side "$floor" --barrier "$barrier" --together 2 >"$out.floor" 2>&1 &
    local b=$!
    local rc=0
    wait "$a" || rc=1
    wait "$b" || rc=1
    rm -rf "$barrier"
    return "$rc"
}

# rounds LABEL BENCH ARGS... -- DAEMON FLOOR: ROUNDS rounds; prints each and
# the median ratio with its range; the daemon's side lines in
# $work/LABEL.sides.
run_rounds() {
    local label=$1 bench=$2
    shift 2
    local daemon=${*: -2:1} floor=${*: -1}
    echo "== $label: $(basename "$daemon") against $(basename "$floor"), $rounds rounds started together (load $(load))"
    printf '  %5s  %12s  %12s  %7s\n' round daemon_us floor_us ratio
    : >"$work/$label.ratios"
    : >"$work/$label.sides"
    for r in $(seq 1 "$rounds"); do
        local out=$work/$label.$r
        if ! pair "$out" "$r" "$bench" "$@"; then
            echo "  round $r failed:"
            tail -3 "$out.daemon" "$out.floor" | sed 's/^/    /'
            status=1
            continue
        fi
        local d f
        d=$(grep '^side ' "$out.daemon")
        f=$(grep '^side ' "$out.floor")
        echo "$d" >>"$work/$label.sides"
        local du fu
        du=$(field cpu_us "$d")
        fu=$(field cpu_us "$f")
        local ratio
        ratio=$(awk -v a="$du" -v b="$fu" 'BEGIN { printf "%.3f", a / b }')
        echo "$ratio" >>"$work/$label.ratios"
        printf '  %5d  %12.2f  %12.2f  %7s\n' "$r" "$du" "$fu" "$ratio"
    done
    local m lo hi
    read -r m lo hi < <(median_range <"$work/$label.ratios")
    echo "  $label: daemon / floor CPU per event: median $m, range $lo to $hi (load $(load))"
}

# peak LABEL FIELD: the highest FIELD of the daemon's side lines of LABEL.
peak() {
    local max=-1 v
    while read -r line; do
        v=$(field "$2" "$line")
        [ "$v" -gt "$max" ] && max=$v
    done <"$work/$1.sides"
    echo "$max"
}

# within NAME KIB MAX: prints the figure and whether it is within MAX.
within() {
    local verdict=within
    if [ "$2" -le 0 ] || [ "$2" -gt "$3" ]; then
        verdict=OVER
        status=1
    fi
    printf '  %-40s %6s KiB (at most %s): %s\n' "$1" "$2" "$3" "$verdict"
}

pin_cpus=${NUV_BENCH_CPUS:-}
echo "load before: $(load) on $(nproc) processors; sides on: ${pin_cpus:-any processor}"
if [ "$what" = all ] || [ "$what" = nuvd ] || [ "$what" = nuvd_fast ]; then
    nb=$bld/bench/nuvd_bench
    floor=$bld/bench/nuvd_floor
    run_rounds nuvd_fast "$nb" --requests 10000 --divisor 1000 -- "$bld/nuvd/nuvd_fast" "$floor"
    if [ "$what" = nuvd_fast ]; then
        exit "$status"
    fi
    run_rounds nuvd "$nb" --requests 1000 --divisor 1 -- "$bld/nuvd/nuvd" "$floor"
    echo "== nuvd_fast and its floor: system calls and user instructions per request"
    "$sandbox" "${views[@]}" -- "$nb" --rounds 1 --requests 2000 --divisor 1000 \
        --daemon "$bld/nuvd/nuvd_fast" --daemon "$floor" --strace --callgrind |
        sed -n '/system calls per request/,$p' || status=1
    echo "== peak resident memory of nuvd"
    within "nuvd listener" "$(peak nuvd listener_kib)" 2048
    within "nuvd connection child" "$(peak nuvd child_kib)" 1536
fi
if [ "$what" = all ] || [ "$what" = nuvrev ]; then
    pin_cpus=${NUV_BENCH_NUVREV_CPUS:-${NUV_BENCH_CPUS:-}}
    echo
    echo "nuvrev's sides on: ${pin_cpus:-any processor}"
    rb=$bld/bench/nuvrev_bench
    floor=$bld/bench/trap_floor
    for dests in 1 3; do
        for bindings in 1 10 25; do
            label=nuvrev-$dests-$bindings
            echo
            echo "-- $dests destination(s), $bindings binding(s)"
            run_rounds "$label" "$rb" --dests "$dests" --bindings "$bindings" --traps 10000 -- \
                "$bld/nuvrev/nuvrev" "$floor"
            for side in "$bld/nuvrev/nuvrev" "$floor"; do
                s=$("$sandbox" "${views[@]}" -- "$rb" --side "$side" --dests "$dests" \
                    --bindings "$bindings" --traps 10000 --strace | grep '^calls') || status=1
                c=$("$sandbox" "${views[@]}" -- "$rb" --side "$side" --dests "$dests" \
                    --bindings "$bindings" --traps 2000 --callgrind | grep '^side ') || status=1
                printf '  %-11s instructions per trap %7s; system calls per trap:%s\n' \
                    "$(basename "$side")" "$(field instructions "$c")" "${s#calls}"
            done
            within "nuvrev main process ($label)" "$(peak "$label" main_kib)" 5120
            within "nuvrev agent trap listener ($label)" "$(peak "$label" listener_kib)" 3277
        done
    done
fi
echo
echo "load after: $(load)"
exit "$status"
