#!/usr/bin/env bash
# The daemons against their floor programs, in rounds of four sides that
# take turns. In every round the daemon, its floor, the daemon again and
# the floor again run each in a sandbox of its own, started together; once
# all four are warm and ready (a barrier directory that all sandboxes see)
# they take turns, one batch of requests or traps each, in that order,
# round and round, so that only one side runs at a time and all four see the
# same machine, batch after batch. The CPU time per request or trap of the
# relaying process (nuvd's connection child, nuvrev's main process, the
# floor itself; /proc/PID/schedstat, over its batches alone) is taken per
# side, and per round the ratios daemon / floor (the figure) and floor /
# floor and daemon / daemon (the A/A pairs: the method's own spread); the
# median of each and their range are printed. Then one more run of each
# side under strace -c (system calls per request or trap) and one under
# callgrind (user instructions per request or trap), the peak resident
# memory of every process against its target, and the load of the machine
# before and after.
#
#   nuvd_fast (10,000 requests a side and round, NUV_BENCH_FAST_REQUESTS,
#     100 a turn; every pause divided by 1000) against nuvd_floor with the
#     same divisor;
#   nuvd, the shipped build (2,000 requests, NUV_BENCH_SHIPPED_REQUESTS, 50
#     a turn, NUV_BENCH_SHIPPED_BATCH; the 10 ms pause after each answer),
#     against nuvd_floor;
#   nuvrev (10,000 traps, 500 a turn) against trap_floor with 1, 10 and 25
#     bindings, to 1 and to 3 destinations.
#
# Needs strace and valgrind (callgrind and callgrind_annotate); strace is
# installed when it is missing. The daemons run inside the sandbox runner
# only. NUV_BENCH_CPUS="4-7" puts every side, with every process of its
# sandbox, on those processors (taskset); NUV_BENCH_NUVREV_CPUS does the
# same for nuvrev's rounds alone (its benchmark's sinks spin during a
# side's turn: give the sides more than one processor).
#
# Usage: bench/run_floor.sh [BUILD_DIR [ROUNDS [WHAT]]]; BUILD_DIR
# default build-bench (configured with -DNUV_BENCH=ON here), ROUNDS default
# 9 (at least 8 for the figures of docs/performance.md), WHAT one of all
# (default), nuvd, nuvrev, nuvd_fast or nuvd_shipped (the rounds of one
# nuvd build alone) or one case of
# nuvrev, nuvrev-DESTS-BINDINGS (nuvrev-1-25).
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

# pin: the command prefix that puts a side on the processors of
# NUV_BENCH_CPUS ("4-7"), if it names any.
pin() {
    if [ -n "${pin_cpus:-}" ]; then
        echo "taskset -c $pin_cpus"
    fi
}

# ring OUT ROUND BENCH ARGS... -- DAEMON FLOOR: one round of four sides,
# the daemon, the floor, the daemon again and the floor again, each in a
# sandbox of its own, started together; once all are ready they take turns
# (one batch each, round and round), so that one side runs at a time and
# all see the same machine. Each daemon's turn follows a floor's and each
# floor's a daemon's; in odd rounds a floor takes the first turn, in even
# ones a daemon, so that no program keeps a place in the ring. Their "side"
# lines in OUT.0 to OUT.3 (daemon, floor, daemon, floor).
ring() {
    local out=$1 round=$2 bench=$3
    shift 3
    local args=()
    while [ "$1" != -- ]; do
        args+=("$1")
        shift
    done
    local programs=("$2" "$3" "$2" "$3")
    local turns=(0 1 2 3)
    if [ $((round % 2)) = 1 ]; then
        turns=(1 0 3 2)
    fi
    local barrier
    barrier=$(mktemp -d "$work/barrier.XXXXXX")
    local pids=() side
    for side in 0 1 2 3; do
        # shellcheck disable=SC2046
        $(pin) "$sandbox" "${views[@]}" --rw "$barrier" -- "$bench" "${args[@]}" \
            --side "${programs[$side]}" --barrier "$barrier" --together 4 \
            --turn "${turns[$side]}" >"$out.$side" 2>&1 &
        pids+=($!)
    done
    local rc=0 pid
    for pid in "${pids[@]}"; do
        wait "$pid" || rc=1
    done
    rm -rf "$barrier"
    return "$rc"
}

# ratio A B: A / B to three places.
ratio() {
    awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'
}

# run_rounds LABEL BENCH ARGS... -- DAEMON FLOOR: ROUNDS rounds of the
# ring; prints each and, for daemon / floor and for the two A/A pairs
# (floor / floor, daemon / daemon: the method's own spread), the median
# ratio with its range; the daemon's side lines in $work/LABEL.sides.
run_rounds() {
    local label=$1 bench=$2
    shift 2
    local daemon=${*: -2:1} floor=${*: -1}
    echo "== $label: $(basename "$daemon") against $(basename "$floor"), $rounds rounds of four sides in turns (load $(load))"
    printf '  %5s  %10s  %10s  %10s  %10s  %7s  %7s  %7s\n' round daemon_us floor_us daemon2_us \
        floor2_us D/F F2/F D2/D
    : >"$work/$label.ratios"
    : >"$work/$label.floors"
    : >"$work/$label.daemons"
    : >"$work/$label.sides"
    for r in $(seq 1 "$rounds"); do
        local out=$work/$label.$r
        if ! ring "$out" "$r" "$bench" "$@"; then
            echo "  round $r failed:"
            tail -3 "$out".? | sed 's/^/    /'
            status=1
            continue
        fi
        local us=() side line
        for side in 0 1 2 3; do
            line=$(grep '^side ' "$out.$side")
            us+=("$(field cpu_us "$line")")
            if [ "$side" = 0 ] || [ "$side" = 2 ]; then
                echo "$line" >>"$work/$label.sides"
            fi
        done
        local df ff dd
        df=$(ratio "${us[0]}" "${us[1]}")
        ff=$(ratio "${us[3]}" "${us[1]}")
        dd=$(ratio "${us[2]}" "${us[0]}")
        echo "$df" >>"$work/$label.ratios"
        echo "$ff" >>"$work/$label.floors"
        echo "$dd" >>"$work/$label.daemons"
        printf '  %5d  %10.2f  %10.2f  %10.2f  %10.2f  %7s  %7s  %7s\n' "$r" "${us[@]}" "$df" "$ff" "$dd"
    done
    local m lo hi
    read -r m lo hi < <(median_range <"$work/$label.ratios")
    echo "  $label: daemon / floor CPU per event: median $m, range $lo to $hi (load $(load))"
    read -r m lo hi < <(median_range <"$work/$label.floors")
    echo "  $label: A/A floor / floor: median $m, range $lo to $hi"
    read -r m lo hi < <(median_range <"$work/$label.daemons")
    echo "  $label: A/A daemon / daemon: median $m, range $lo to $hi"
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

fast_requests=${NUV_BENCH_FAST_REQUESTS:-10000}
shipped_requests=${NUV_BENCH_SHIPPED_REQUESTS:-2000}
shipped_batch=${NUV_BENCH_SHIPPED_BATCH:-50}
pin_cpus=${NUV_BENCH_CPUS:-}
echo "load before: $(load) on $(nproc) processors; sides on: ${pin_cpus:-any processor}"
if [ "$what" = nuvd_shipped ]; then
    run_rounds nuvd "$bld/bench/nuvd_bench" --requests "$shipped_requests" --batch "$shipped_batch" \
        --divisor 1 -- "$bld/nuvd/nuvd" "$bld/bench/nuvd_floor"
    exit "$status"
fi
if [ "$what" = all ] || [ "$what" = nuvd ] || [ "$what" = nuvd_fast ]; then
    nb=$bld/bench/nuvd_bench
    floor=$bld/bench/nuvd_floor
    run_rounds nuvd_fast "$nb" --requests "$fast_requests" --batch 100 --divisor 1000 -- \
        "$bld/nuvd/nuvd_fast" "$floor"
    if [ "$what" = nuvd_fast ]; then
        exit "$status"
    fi
    run_rounds nuvd "$nb" --requests "$shipped_requests" --batch "$shipped_batch" --divisor 1 -- \
        "$bld/nuvd/nuvd" "$floor"
    echo "== nuvd_fast and its floor: system calls and user instructions per request"
    "$sandbox" "${views[@]}" -- "$nb" --rounds 1 --requests 2000 --divisor 1000 \
        --daemon "$bld/nuvd/nuvd_fast" --daemon "$floor" --strace --callgrind |
        sed -n '/system calls per request/,$p' || status=1
    echo "== peak resident memory of nuvd"
    within "nuvd listener" "$(peak nuvd listener_kib)" 2048
    within "nuvd connection child" "$(peak nuvd child_kib)" 1536
fi
case "$what" in nuvrev-*) nuvrev_only=$what ;; *) nuvrev_only= ;; esac
if [ "$what" = all ] || [ "$what" = nuvrev ] || [ -n "$nuvrev_only" ]; then
    pin_cpus=${NUV_BENCH_NUVREV_CPUS:-${NUV_BENCH_CPUS:-}}
    echo
    echo "nuvrev's sides on: ${pin_cpus:-any processor}"
    rb=$bld/bench/nuvrev_bench
    floor=$bld/bench/trap_floor
    for dests in 1 3; do
        for bindings in 1 10 25; do
            label=nuvrev-$dests-$bindings
            if [ -n "$nuvrev_only" ] && [ "$label" != "$nuvrev_only" ]; then
                continue
            fi
            echo
            echo "-- $dests destination(s), $bindings binding(s)"
            run_rounds "$label" "$rb" --dests "$dests" --bindings "$bindings" --traps 10000 \
                --batch 500 -- "$bld/nuvrev/nuvrev" "$floor"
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
