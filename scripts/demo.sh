#!/usr/bin/env bash
# The demonstration: installs what is missing, builds the programs it runs
# (quietly, the log kept in a file), then runs the system on the BMC
# emulator inside the sandbox runner. Exit status 0 when every feature it
# shows worked.
set -euo pipefail
cd "$(dirname "$0")/.."
programs=(nuvd nuvrev nuvctl bmcsim sandbox)
mkdir -p build
build_log=build/demo-build.log
syslog=build/demo-syslog.log
if ! scripts/setup.sh "${programs[@]}" >"$build_log" 2>&1; then
    tail -n 20 "$build_log" >&2
    echo "demo: the set-up or the build failed; the whole log is in $build_log" >&2
    exit 1
fi
echo "build: ${programs[*]} in ./build (log: $build_log)"
status=0
build/tools/sandbox/sandbox --ro "$PWD" --syslog "$syslog" -- \
    "$PWD/scripts/demo-inside.sh" "$PWD/build" || status=$?
echo "The whole system log of the run: $syslog"
exit "$status"
