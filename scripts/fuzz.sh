#!/usr/bin/env bash
# The long fuzz runs (docs/reliability.md), as one command:
#
#   scripts/fuzz.sh [--minutes N] [TARGET...]   run each target N minutes (60)
#   scripts/fuzz.sh --minimise [TARGET...]      merge what the runs found
#                                               into tests/fuzz/corpus/
#
# The runs use the optimised sanitizer tree build-fuzz (RelWithDebInfo,
# clang, -DNUV_SANITIZE=ON -DNUV_FUZZ=ON), configured and built here (only
# the targets and the sandbox runner). Without TARGET names every target
# runs (tests/fuzz/corpus/<target>/). Each target is one process, so one
# core, inside the sandbox runner; as many run at once as there are cores,
# so the time is N minutes per round of `nproc` targets: the 14 targets for
# 60 minutes take one hour on 14 or more cores, and 7 rounds, 7 hours, on
# 2 cores.
#
# Each run starts from the committed seeds and from what earlier runs found,
# kept in build-fuzz/fuzz-work/<target>/corpus; a finding (crash, sanitizer
# report, leak, time-out of one input) is kept in
# build-fuzz/fuzz-work/<target>/artifacts/ and makes the command exit 1, the
# run's whole output is build-fuzz/fuzz-work/<target>/log. One line of
# libFuzzer's figures per target: inputs run and per second, edges covered,
# features, corpus, findings.
#
# --minimise merges each target's grown corpus into its committed one with
# libFuzzer's -merge=1: only the inputs that add coverage to the committed
# corpus are added (named by their SHA-1), ready to be reviewed and
# committed; nothing committed is removed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
# shellcheck source=scripts/configure_tree.sh
. scripts/configure_tree.sh
# shellcheck source=scripts/sanitizer_options.sh
. scripts/sanitizer_options.sh
tree=build-fuzz

usage() {
    echo "usage: $0 [--minutes N] [TARGET...] | $0 --minimise [TARGET...]" >&2
    exit 2
}

minutes=60
minimise=false
case "${1:-}" in
--minutes)
    if [ $# -lt 2 ] || ! [[ "$2" =~ ^[1-9][0-9]*$ ]]; then
        usage
    fi
    minutes=$2
    shift 2
    ;;
--minimise)
    minimise=true
    shift
    ;;
-*)
    usage
    ;;
esac

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    for dir in tests/fuzz/corpus/*/; do
        targets+=("$(basename "$dir")")
    done
fi
for t in "${targets[@]}"; do
    [ -d "tests/fuzz/corpus/$t" ] || {
        echo "fuzz: no target $t (tests/fuzz/corpus/$t)" >&2
        exit 2
    }
done

configure_tree "$tree" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DNUV_SANITIZE=ON -DNUV_FUZZ=ON
cmake --build "$tree" --target sandbox "${targets[@]}"

if [ "$minimise" = false ]; then
    echo "fuzz: ${#targets[@]} targets, $minutes min each, $(nproc) at once" >&2
    exec tests/fuzz/run_fuzz.sh -j "$(nproc)" "$tree" $((minutes * 60)) "${targets[@]}"
fi

runner_leak_exempt "$root/$tree"
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}$asan_include"
for t in "${targets[@]}"; do
    grown=$root/$tree/fuzz-work/$t/corpus
    seeds=$root/tests/fuzz/corpus/$t
    if [ ! -d "$grown" ] || [ -z "$(ls -A "$grown")" ]; then
        echo "fuzz: $t: nothing grown in $grown" >&2
        continue
    fi
    before=$(find "$seeds" -type f | wc -l)
    "$tree/tools/sandbox/sandbox" --ro "$root" --rw "$seeds" --syslog /dev/null -- \
        "$root/$tree/tests/fuzz/$t" -merge=1 -timeout=10 -rss_limit_mb=2048 \
        "$seeds" "$grown" >"$root/$tree/fuzz-work/$t/merge.log" 2>&1 || {
        echo "fuzz: $t: merge failed, see $tree/fuzz-work/$t/merge.log" >&2
        exit 1
    }
    # libFuzzer starts the merge again past an input whose inner process
    # ended (a crash, or a target that could not start): one attempt more
    # is a finding, not a merge.
    if grep -q '^MERGE-OUTER: attempt 2$' "$root/$tree/fuzz-work/$t/merge.log"; then
        echo "fuzz: $t: an inner process of the merge ended early, see $tree/fuzz-work/$t/merge.log" >&2
        exit 1
    fi
    after=$(find "$seeds" -type f | wc -l)
    echo "$t: $((after - before)) inputs added to tests/fuzz/corpus/$t ($after in all)"
done
