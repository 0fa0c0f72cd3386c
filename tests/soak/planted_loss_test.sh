#!/usr/bin/env bash
# A loss planted on purpose must fail the soak: the trap destination
# swallows one datagram in the middle of a short run, and the soak must exit
# 1 naming that notification as an unexplained loss, and nothing else.
# Runs inside the sandbox (ctest: soak.planted_loss). Arguments: the soak
# program and its work directory.
set -uo pipefail
soak=$1
dir=$2
out=$dir.out
mkdir -p "$dir"
"$soak" --minutes 0.3 --plant-loss --dir "$dir" >"$out" 2>&1
rc=$?
cat "$out"
planted=$(sed -n 's/^planted: the sink swallowed the datagram of \(soak:[0-9]*\)$/\1/p' "$out")
fail() {
    echo "planted_loss_test: $*" >&2
    exit 1
}
[ "$rc" -eq 1 ] || fail "the soak exited $rc, not 1"
[ -n "$planted" ] || fail "no loss was planted"
findings=$(sed -n '/^== findings$/,/^planted: /p' "$out" | grep '^  ')
[ "$(echo "$findings" | wc -l)" -eq 1 ] || fail "findings besides the planted loss: $findings"
echo "$findings" | grep -q "unexplained loss: $planted .* at 127.0.0.1 (sink): it reached the other destination" ||
    fail "the planted loss of $planted is not the finding: $findings"
echo "planted_loss_test: the soak failed on the planted loss of $planted alone"
