#!/usr/bin/env bash
# Runs fuzz targets for a bounded time each, inside the sandbox runner.
#
#   tests/fuzz/run_fuzz.sh [-j JOBS] BUILD_DIR SECONDS [TARGET...]
#
# BUILD_DIR is a tree configured with -DNUV_FUZZ=ON (clang). Without TARGET
# names, every target that has a seed corpus (tests/fuzz/corpus/<target>/)
# runs. JOBS targets run at once (default 1). Each target starts from its
# committed seeds and from what earlier runs found, kept in
# BUILD_DIR/fuzz-work/<target>/corpus (the committed seeds are never
# written). A finding (crash, sanitizer report, leak, time-out of one input)
# is kept in BUILD_DIR/fuzz-work/<target>/artifacts/, the run's output in
# BUILD_DIR/fuzz-work/<target>/log. Prints one line of figures per target
# (inputs run and per second, edges covered of those instrumented, features,
# corpus, findings of this run); exits 1 when any target found something.
set -euo pipefail

jobs=1
if [ "${1:-}" = -j ]; then
    jobs=$2
    shift 2
fi
if [ $# -lt 2 ]; then
    echo "usage: $0 [-j JOBS] BUILD_DIR SECONDS [TARGET...]" >&2
    exit 2
fi
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$1" && pwd)
seconds=$2
shift 2

runner=$build/tools/sandbox/sandbox
if [ ! -x "$runner" ]; then
    echo "run_fuzz: no sandbox runner in $build (build the tree first)" >&2
    exit 2
fi

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    for dir in "$root"/tests/fuzz/corpus/*/; do
        targets+=("$(basename "$dir")")
    done
fi

# shellcheck source=scripts/sanitizer_options.sh
. "$root/scripts/sanitizer_options.sh"
runner_leak_exempt "$build"
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}$asan_include"

views=(--ro "$root")
case "$build/" in
"$root"/*) ;;
*) views+=(--ro "$build") ;;
esac

# One target: runs it and prints its figures; status 1 on a finding.
run_one() {
    local t=$1
    local exe=$build/tests/fuzz/$t
    local work=$build/fuzz-work/$t
    local seeds=$root/tests/fuzz/corpus/$t
    if [ ! -x "$exe" ] || [ ! -d "$seeds" ]; then
        echo "run_fuzz: $t: no program in $build/tests/fuzz or no seeds" >&2
        return 1
    fi
    mkdir -p "$work/corpus" "$work/artifacts"
    local rc=0 found
    found=$(find "$work/artifacts" -type f | wc -l)
    "$runner" "${views[@]}" --rw "$work" --syslog /dev/null -- \
        "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -close_fd_mask=3 -artifact_prefix="$work/artifacts/" \
        "$work/corpus" "$seeds" >"$work/log" 2>&1 || rc=$?
    # The figures of libFuzzer's last status line and final statistics.
    local execs cov edges ft corpus
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -1)
    cov=$( (grep -o 'cov: [0-9]*' "$work/log" || true) | tail -1 | cut -d' ' -f2)
    edges=$(sed -n 's/.*Loaded 1 modules *(\([0-9]*\) inline 8-bit counters).*/\1/p' \
        "$work/log" | head -1)
    ft=$( (grep -o 'ft: [0-9]*' "$work/log" || true) | tail -1 | cut -d' ' -f2)
    corpus=$( (grep -o 'corp: [0-9]*/[0-9]*[a-zA-Z]*' "$work/log" || true) | tail -1 |
        cut -d' ' -f2)
    found=$(($(find "$work/artifacts" -type f | wc -l) - found))
    printf '%-20s %5ss  execs %10s  per s %6s  edges %5s/%-5s  features %6s  corpus %-12s findings %s\n' \
        "$t" "$seconds" "${execs:-?}" "$([ -n "$execs" ] && echo $((execs / seconds)) || echo ?)" \
        "${cov:-?}" "${edges:-?}" "${ft:-?}" "${corpus:-?}" "$found"
    if [ $rc -ne 0 ]; then
        echo "run_fuzz: $t found something (status $rc); input kept in $work/artifacts/:" >&2
        tail -40 "$work/log" >&2
        return 1
    fi
}

failed=0
running=0
for t in "${targets[@]}"; do
    if [ "$running" -ge "$jobs" ]; then
        wait -n || failed=1
        running=$((running - 1))
    fi
    run_one "$t" &
    running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
    wait -n || failed=1
    running=$((running - 1))
done
exit $failed
