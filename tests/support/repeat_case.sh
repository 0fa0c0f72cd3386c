#!/usr/bin/env bash
# Runs COPIES copies of one ctest case of BUILD_DIR at the same time, each in
# a sandbox and with a capture file of its own, and counts the copies that
# failed. For build-asan, export the sanitizer settings of scripts/test.sh
# (asan_ctest) first. A copy taking longer than TIMEOUT seconds (default 60)
# counts as failed. The copies share what the case keeps outside its
# sandbox: the sandbox_host cases, whose script takes a scratch directory,
# are repeated by running the script with one of its own per copy.
#   tests/support/repeat_case.sh BUILD_DIR CASE [COPIES] [TIMEOUT]
# Example:
#   tests/support/repeat_case.sh build SnmpTest.SubAgentLeavingAndComingBackIsServedAfresh 50
set -u
build=$1
name=$2
copies=${3:-50}
limit=${4:-60}
cmd=$(cd "$build" && ctest -N -V -R "^${name}\$" | sed -n 's/^[0-9]*: Test command: //p' | head -1)
if [ -z "$cmd" ]; then
    echo "repeat_case: no case $name in $build" >&2
    exit 2
fi
args=()
eval "args=($cmd)"
out=$(mktemp -d /tmp/repeat-case.XXXXXX)
for i in $(seq "$copies"); do
    copy=()
    skip=0
    for a in "${args[@]}"; do
        if [ "$skip" = 1 ]; then
            copy+=("$out/$i.syslog")
            skip=0
        elif [ "$a" = --syslog-dir ]; then
            copy+=(--syslog)
            skip=1
        else
            copy+=("$a")
        fi
    done
    (cd "$build" && timeout "$limit" "${copy[@]}" >"$out/$i.out" 2>&1; echo $? >"$out/$i.rc") &
done
wait
failed=0
for i in $(seq "$copies"); do
    [ "$(cat "$out/$i.rc")" = 0 ] || failed=$((failed + 1))
done
echo "$name: $failed of $copies copies failed (output in $out)"
[ "$failed" = 0 ]
