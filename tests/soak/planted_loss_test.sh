#!/usr/bin/env bash
# A loss planted on purpose must fail the soak: in the middle of a short run
# one notification that the daemon did send is swallowed at both trap
# destinations, and the soak must exit 1 naming it as an unexplained loss,
# and nothing else. Runs inside the sandbox (ctest: soak.planted_loss).
# Arguments: the soak program and its work directory.
set -uo pipefail
soak=$1
dir=$2
out=$dir.out
mkdir -p "$dir"
"$soak" --minutes 0.3 --plant-loss --dir "$dir" >"$out" 2>&1
rc=$?
cat "$out"
fail() {
    echo "planted_loss_test: $*" >&2
    exit 1
}
planted=$(sed -n 's/^planted: the destinations swallowed \(soak:[0-9]*\)$/\1/p' "$out")
[ "$rc" -eq 1 ] || fail "the soak exited $rc, not 1"
[ -n "$planted" ] || fail "no loss was planted"
findings=$(sed -n '/^== findings$/,/^planted: /p' "$out" | grep '^  ')
[ -n "$findings" ] || fail "no finding"
if echo "$findings" | grep -v -q "unexplained loss: $planted "; then
    fail "findings besides the planted loss of $planted: $findings"
fi
echo "planted_loss_test: the soak failed on the planted loss of $planted alone"
