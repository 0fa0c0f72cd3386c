#!/usr/bin/env bash
# The command lines of the scripts an operator starts first: scripts/test.sh,
# scripts/demo.sh and scripts/try.sh answer --help (and -h) on standard
# output with nothing else run (their PATH holds only cat and dirname, so
# that any other command would fail and say so), refuse a bad argument with
# exit status 2, and, started by another user than root, say in one line
# that they must run as root, before anything else.
#   scripts_command_line_test.sh SOURCE_DIR
set -u
source_dir=$1
as_user=$(dirname "$0")/../support/as_user.sh
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
scratch=$(mktemp -d /tmp/nuv-scripts-test.XXXXXX) || exit 1
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/bin"
ln -s "$(command -v cat)" "$scratch/bin/cat"
ln -s "$(command -v dirname)" "$scratch/bin/dirname"

# run WHAT STATUS OUT_START ERR -- COMMAND...: COMMAND ends with STATUS, its
# standard output begins with OUT_START ("" for none at all) and its
# standard error is ERR, whole.
run() {
    local what=$1 status=$2 out_start=$3 err=$4
    shift 5
    "$@" >"$scratch/out" 2>"$scratch/err"
    local rc=$?
    [ "$rc" = "$status" ] || fail "$what: exit status $rc, expected $status"
    if [ -z "$out_start" ]; then
        [ ! -s "$scratch/out" ] || fail "$what: standard output: $(cat "$scratch/out")"
    else
        [ "$(head -c ${#out_start} "$scratch/out")" = "$out_start" ] ||
            fail "$what: standard output: $(head -n 3 "$scratch/out")"
    fi
    [ "$(cat "$scratch/err")" = "$err" ] || fail "$what: standard error: $(cat "$scratch/err")"
}

# Nothing but the script itself may run.
bare() { env -i PATH="$scratch/bin" /bin/bash "$@"; }

# Why each must run as root, in its own words.
declare -A needs_root=(
    [test]="the set-up installs packages and the system tests run in the sandbox runner"
    [demo]="the set-up installs packages and the sandbox runner needs root"
    [try]="the sandbox runner needs root"
)
for name in test demo try; do
    script=$source_dir/scripts/$name.sh
    for help in --help -h; do
        run "$name.sh $help" 0 "usage: scripts/$name.sh" "" -- bare "$script" "$help"
    done
    run "$name.sh as another user" 1 "" "$name: must run as root: ${needs_root[$name]}" -- \
        "$as_user" 65534 "$script"
done
run "demo.sh with an argument" 2 "" "demo: no arguments (see scripts/demo.sh --help)" -- \
    bare "$source_dir/scripts/demo.sh" now
run "try.sh with an unknown argument" 2 "" \
    "try: unknown argument: --now (see scripts/try.sh --help)" -- \
    bare "$source_dir/scripts/try.sh" --now
run "try.sh with an option short of its value" 2 "" \
    "try: --build-dir needs a directory (see scripts/try.sh --help)" -- \
    bare "$source_dir/scripts/try.sh" --build-dir
[ "$failures" -eq 0 ]
