#!/usr/bin/env bash
# The demonstration's body; runs inside the sandbox (scripts/demo.sh starts
# it there). Argument: the build directory.
set -uo pipefail
build=$1
bmcsim=$build/tools/bmcsim/bmcsim
libcheck=$build/tools/libcheck/libcheck

step() { printf '\n== %s\n' "$*"; }
run() { printf '$ %s\n' "$*"; "$@"; }

mkdir -p /tmp/bmcsim
# The library's debug switch and its "utils" module, so that its progress
# lines show in the captured log too.
touch /tmp/qeldebug.text /tmp/utils.text
step "BMC emulator: 16 channels, channels 12-15 held by other software"
"$bmcsim" --held 12-15 >/tmp/bmcsim/stdout 2>&1 &
bmcsim_pid=$!
for _ in $(seq 100); do
    "$bmcsim" ctl show >/dev/null 2>&1 && break
    sleep 0.05
done
run "$bmcsim" ctl show | head -20

step "Supported-platform check: asks the BMC, then writes the status cache"
run "$libcheck" supported
printf 'kzostatus: '; od -c /opt/qeld/tmp/kzostatus | head -1
step "Second check: trusted from the cache file, no channel opened"
run "$libcheck" supported

step "Reverse-mode setting: missing in the BMC, so created with 0"
run "$libcheck" revmode
run "$libcheck" get RZHVM6
step "NVRAM write and read back"
run "$libcheck" set RZHVM6 01
run "$libcheck" revmode

step "What the BMC saw (event log, packets only)"
grep '"event":"packet"' /tmp/bmcsim/events.jsonl |
    sed -e 's/^{"time":[0-9.]*,//' -e 's/,"errcode".*"hex"/,"hex"/' | cut -c1-150 | head -12

kill "$bmcsim_pid" 2>/dev/null
wait "$bmcsim_pid" 2>/dev/null
exit 0
