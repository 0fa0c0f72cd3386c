#!/usr/bin/env bash
# The demonstration: installs, builds, and runs the system on the BMC
# emulator inside the sandbox, then prints the captured system-log lines.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
log=$(mktemp /tmp/nuv-demo-syslog.XXXXXX)
trap 'rm -f "$log"' EXIT
build/tools/sandbox/sandbox --syslog "$log" -- "$PWD/scripts/demo-inside.sh" "$PWD/build"
echo
echo "== system log captured in the sandbox =="
cat "$log"
