#!/usr/bin/env bash
# The demonstration: installs what is missing, builds the programs it runs
# (quietly, the log kept in a file), then runs the system on the BMC
# emulator inside the sandbox runner. Exit status 0 when every feature it
# shows worked.
set -euo pipefail
case "${1:-}" in
-h | --help)
    cat <<'EOF'
usage: scripts/demo.sh
       scripts/demo.sh -h | --help
The demonstration, as root on Debian 12: installs what is missing, builds
nuvd, nuvrev, nuvctl, bmcsim and the sandbox runner in ./build (the log in
build/demo-build.log), then shows the system at work on the BMC emulator
inside the sandbox runner in ten numbered steps, each with its commands and
system-log lines, and a summary of one line per feature. Exit status 0 when
every feature worked. The system log of the run: build/demo-syslog.log.
To try the commands by hand: scripts/try.sh.
EOF
    exit 0
    ;;
"") ;;
*)
    echo "demo: no arguments (see scripts/demo.sh --help)" >&2
    exit 2
    ;;
esac
if [ "$(id -u)" -ne 0 ]; then
    echo "demo: must run as root: the set-up installs packages and the sandbox runner needs root" >&2
    exit 1
fi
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
