#!/usr/bin/env bash
# The soak: both daemons (their fast builds, every wait divided by 1000)
# against the BMC emulator inside the sandbox runner for N minutes, with
# faults drawn from a seed, and an account of every notification, log
# line, shutdown order and AgentX request. Prints the seed (--seed replays
# the same schedule) and a table; exits 1 on any unexplained loss or any
# other finding. Installs what is missing and builds what it runs first.
#
#   scripts/soak.sh [--minutes N] [--seed S] [--plant-loss] [--rate X] [--verbose]
#
# The files of a run (the emulator's event log, the captured system log,
# snmptrapd's log, the daemons' output) are kept in build/soak-runs/latest.
set -euo pipefail
cd "$(dirname "$0")/.."
programs=(soak nuvd_fast nuvrev_fast nuvctl bmcsim sandbox)
mkdir -p build
build_log=build/soak-build.log
if ! scripts/setup.sh "${programs[@]}" >"$build_log" 2>&1; then
    tail -n 20 "$build_log" >&2
    echo "soak: the set-up or the build failed; the whole log is in $build_log" >&2
    exit 1
fi
runs=$PWD/build/soak-runs
dir=$runs/latest
rm -rf "$dir"
mkdir -p "$dir"
status=0
build/tools/sandbox/sandbox --ro "$PWD" --rw "$runs" --syslog "$dir/syslog" -- \
    "$PWD/build/tests/soak/soak" --dir "$dir" "$@" || status=$?
echo "The run's files (event log, system log, snmptrapd's log): $dir"
exit "$status"
