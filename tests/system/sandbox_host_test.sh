#!/usr/bin/env bash
# The sandbox runner seen from the host: what the command may change, what
# is left afterwards, exit statuses, signals and the refusal to run.
# usage: sandbox_host_test.sh SANDBOX SCRATCH_DIR CASE
# The commands run in the sandbox are scripts in single quotes: their
# expansions are the inner shell's.
# shellcheck disable=SC2016
set -u
sandbox=$1
scratch=$2/$3
case_name=$3
token="nuvsbx-$$-$RANDOM"
# Runs a program as another user from a copy that user can reach.
as_user=$(dirname "$0")/../support/as_user.sh
failures=0

fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

expect_status() { # expected actual what
    [ "$1" = "$2" ] || fail "$3: status $2, expected $1"
}

rm -rf "$scratch"
mkdir -p "$scratch/base"

wait_for_file() { # path: at most 10 s
    for _ in $(seq 200); do
        [ -e "$1" ] && return 0
        sleep 0.05
    done
    return 1
}

still_running() { # argv0 prefix
    grep -qa "^$1" /proc/[0-9]*/cmdline 2>/dev/null
}

case_private_writes_vanish() {
    local paths="/etc/$token /usr/$token /usr/sbin/$token /var/$token /tmp/$token
        /opt/qeld/tmp/$token /opt/qeld/sockets/$token /vmfs/devices/char/vmkdriver/$token
        /etc/vmware/$token /etc/config/ent_mib/$token /var/db/esximg/bulletins/$token"
    local reboot_link
    reboot_link=$(readlink /usr/sbin/reboot)
    # shellcheck disable=SC2086 # $paths: one argument per path
    "$sandbox" --base "$scratch/base" -- /bin/sh -c '
        for p in "$@"; do echo x >"$p" || exit 10; [ "$(cat "$p")" = x ] || exit 11; done
        rm /etc/hostname || exit 12
        touch /work/'"$token"' 2>/dev/null && exit 13
        touch /home/'"$token"' 2>/dev/null && exit 14
        touch /sys/'"$token"' 2>/dev/null && exit 15
        exit 0' sh $paths
    expect_status 0 $? "writes inside"
    for p in $paths /work/$token /home/$token; do
        [ -e "$p" ] && fail "$p appeared on the host"
    done
    [ -f /etc/hostname ] || fail "/etc/hostname removed on the host"
    # The stand-ins replaced the entries in the overlay, not the host's.
    local name
    for name in reboot poweroff halt shutdown systemctl localcli vsish; do
        for p in /usr/sbin/$name /usr/bin/$name; do
            [ -e "$p" ] && grep -q 'nuv-sandbox stand-in' "$p" && fail "stand-in on the host: $p"
        done
    done
    if [ -L /usr/sbin/reboot ]; then
        [ "$(readlink /usr/sbin/reboot)" = "$reboot_link" ] || fail "host's /usr/sbin/reboot changed"
    fi
    [ -e /opt/qeld ] && fail "/opt/qeld appeared on the host"
    [ -e /vmfs ] && fail "/vmfs appeared on the host"
    [ -e /sandbox ] && fail "/sandbox appeared on the host"
}

case_tempdir_removed() {
    # A file in the host's own /tmp is not visible inside, and after the run
    # the runner's directory is gone with its overlays and capture.
    local hostfile
    hostfile=$(mktemp /tmp/nuv-sandbox-test.XXXXXX)
    echo host >"$hostfile"
    "$sandbox" --base "$scratch/base" -- /bin/sh -c \
        'test ! -e '"$hostfile"' || exit 20
         echo x >/usr/bin/'"$token"'; ls /sandbox >/dev/null'
    expect_status 0 $? "run"
    [ -z "$(ls -A "$scratch/base")" ] || fail "left in the base: $(ls -A "$scratch/base")"
    [ "$(cat "$hostfile")" = host ] || fail "host file changed"
    rm -f "$hostfile"

    "$sandbox" --keep --base "$scratch/base" -- /bin/sh -c 'logger -t kept hello' \
        2>"$scratch/stderr"
    expect_status 0 $? "run with --keep"
    local kept
    kept=$(sed -n 's/^sandbox: kept //p' "$scratch/stderr")
    [ -d "$kept" ] || fail "--keep did not keep the directory ($kept)"
    grep -q 'kept: hello' "$kept/syslog" 2>/dev/null || fail "--keep lost the capture"
    grep -q ' on '"$kept"'/' /proc/self/mountinfo && fail "mounts left under $kept"
    rm -rf "$kept"

    # Directories of runners that are gone are removed; kept ones (no owner)
    # and those of live runners stay.
    sh -c 'exit 0' &
    local dead=$!
    wait "$dead"
    mkdir -p "$scratch/base/nuv-sandbox.dead01/upper/usr/bin" "$scratch/base/nuv-sandbox.kept01" \
        "$scratch/base/nuv-sandbox.live01" "$scratch/base/other"
    echo "$dead" >"$scratch/base/nuv-sandbox.dead01/runner.pid"
    echo x >"$scratch/base/nuv-sandbox.dead01/upper/usr/bin/file"
    echo "$$" >"$scratch/base/nuv-sandbox.live01/runner.pid"
    "$sandbox" --base "$scratch/base" -- /bin/true
    expect_status 0 $? "run with stale directories"
    [ -e "$scratch/base/nuv-sandbox.dead01" ] && fail "stale directory not removed"
    [ -d "$scratch/base/nuv-sandbox.kept01" ] || fail "kept directory removed"
    [ -d "$scratch/base/nuv-sandbox.live01" ] || fail "live runner's directory removed"
    [ -d "$scratch/base/other" ] || fail "unrelated directory removed"
}

case_exit_status() {
    "$sandbox" -- /bin/sh -c 'exit 7'
    expect_status 7 $? "exit 7"
    "$sandbox" -- /bin/true
    expect_status 0 $? "true"
    "$sandbox" -- /bin/sh -c 'kill -TERM $$'
    expect_status 143 $? "killed by SIGTERM"
    "$sandbox" -- /nonexistent/command 2>/dev/null
    expect_status 127 $? "missing command"
    "$sandbox" --no-such-option -- /bin/true 2>/dev/null
    expect_status 2 $? "unknown option"
    "$sandbox" 2>/dev/null
    expect_status 2 $? "no command"
    "$as_user" 65534 "$sandbox" -- /bin/true 2>"$scratch/stderr"
    expect_status 125 $? "not root"
    grep -q 'must run as root' "$scratch/stderr" || fail "no message for a non-root caller"
    # The command runs as root, as PID 2 of its own namespace, in the
    # caller's working directory when it is visible inside.
    local out
    out=$(cd /work && "$sandbox" -- /bin/sh -c 'echo "$(id -u) $$ $(pwd)"')
    [ "$out" = "0 2 /work" ] || fail "identity inside: $out"
    local hidden
    hidden=$(mktemp -d /tmp/nuv-sandbox-test.XXXXXX)
    out=$(cd "$hidden" && "$sandbox" -- /bin/sh -c 'pwd')
    [ "$out" = "/" ] || fail "invisible working directory gave $out"
    rmdir "$hidden"
}

case_background_killed() {
    # Processes left behind, even in a session of their own, die with the
    # command; the runner does not wait for them.
    local start=$SECONDS
    # The command ends once both are running (10 s at most).
    "$sandbox" -- /bin/bash -c '
        (exec -a '"$token"'-a sleep 300) </dev/null >/dev/null 2>&1 &
        setsid bash -c "exec -a '"$token"'-b sleep 300" </dev/null >/dev/null 2>&1 &
        for i in $(seq 200); do
            [ "$(grep -la "^'"$token"'-[ab]" /proc/[0-9]*/cmdline 2>/dev/null | wc -l)" -ge 2 ] &&
                break
            sleep 0.05
        done
        exit 3'
    expect_status 3 $? "command status"
    [ $((SECONDS - start)) -lt 30 ] || fail "runner waited for the background processes"
    still_running "$token" && fail "left-over processes still running"
    # A runner killed outright takes its sandbox with it; the next run
    # removes the directory it left.
    mkdir -p "$scratch/rw"
    "$sandbox" --base "$scratch/base" --rw "$scratch/rw" -- /bin/bash -c \
        'touch '"$scratch"'/rw/ready; exec -a '"$token"'-c sleep 300' </dev/null >/dev/null 2>&1 &
    local runner=$!
    wait_for_file "$scratch/rw/ready" || fail "the command did not start"
    for _ in $(seq 100); do
        still_running "$token-c" && break
        sleep 0.05
    done
    kill -KILL "$runner"
    wait "$runner" 2>/dev/null
    for _ in $(seq 50); do
        still_running "$token-c" || break
        sleep 0.1
    done
    still_running "$token-c" && fail "the command outlived a killed runner"
    [ -n "$(ls -A "$scratch/base")" ] || fail "a killed runner left no directory (test broken?)"
    "$sandbox" --base "$scratch/base" -- /bin/true
    [ -z "$(ls -A "$scratch/base")" ] || fail "left by a killed runner: $(ls -A "$scratch/base")"

    # Output pipes held by a left-over process are closed too.
    out=$(timeout 20 "$sandbox" -- /bin/sh -c 'sleep 300 & echo started')
    expect_status 0 $? "pipe held by a background process"
    [ "$out" = started ] || fail "output: $out"
}

case_refuses_real_power_commands() {
    # A command directory on PATH with a real poweroff in it (here a
    # harmless script) must stop the run before the command starts.
    mkdir -p "$scratch/bin" "$scratch/rw"
    printf '#!/bin/sh\necho not a stand-in\n' >"$scratch/bin/poweroff"
    chmod 755 "$scratch/bin/poweroff"
    PATH="$scratch/bin:$PATH" "$sandbox" --ro "$scratch/bin" --rw "$scratch/rw" -- \
        /bin/sh -c "touch $scratch/rw/ran" 2>"$scratch/stderr"
    expect_status 125 $? "real poweroff on PATH"
    grep -q "refusing to run: $scratch/bin/poweroff" "$scratch/stderr" ||
        fail "message: $(cat "$scratch/stderr")"
    [ -e "$scratch/rw/ran" ] && fail "the command ran"

    # Without its stand-in, /usr/sbin/reboot is the host's link to systemctl.
    local name
    for name in reboot poweroff halt shutdown systemctl; do
        "$sandbox" --test-skip-stand-in "$name" --rw "$scratch/rw" -- \
            /bin/sh -c "touch $scratch/rw/ran" 2>"$scratch/stderr"
        expect_status 125 $? "stand-in $name missing"
        grep -q "refusing to run: .*/$name is not the stand-in" "$scratch/stderr" ||
            fail "message for $name: $(cat "$scratch/stderr")"
        [ -e "$scratch/rw/ran" ] && fail "the command ran without the $name stand-in"
    done
}

case_binds() {
    mkdir -p "$scratch/ro/sub" "$scratch/rw/sub"
    echo ro >"$scratch/ro/sub/file"
    # A build tree under the host's /tmp is visible although /tmp is private.
    local tmpdir
    tmpdir=$(mktemp -d /tmp/nuv-sandbox-test.XXXXXX)
    echo tmp >"$tmpdir/file"
    "$sandbox" --ro "$scratch/ro" --rw "$scratch/rw" --ro "$tmpdir" -- /bin/sh -c '
        [ "$(cat '"$scratch"'/ro/sub/file)" = ro ] || exit 30
        echo no >'"$scratch"'/ro/sub/new 2>/dev/null && exit 31
        echo yes >'"$scratch"'/rw/sub/new || exit 32
        [ "$(cat '"$tmpdir"'/file)" = tmp ] || exit 33
        rm '"$tmpdir"'/file 2>/dev/null && exit 34
        exit 0'
    expect_status 0 $? "binds inside"
    [ "$(cat "$scratch/rw/sub/new" 2>/dev/null)" = yes ] || fail "--rw write not on the host"
    [ -e "$scratch/ro/sub/new" ] && fail "--ro directory written"
    [ -f "$tmpdir/file" ] || fail "read-only file under /tmp removed"
    rm -rf "$tmpdir"
    # A --rw below a --ro is writable whatever the order on the command line.
    "$sandbox" --rw "$scratch/ro/sub" --ro "$scratch/ro" -- /bin/sh -c \
        "echo ok >$scratch/ro/sub/nested"
    expect_status 0 $? "nested --rw"
    "$sandbox" --ro relative/path -- /bin/true 2>/dev/null
    expect_status 2 $? "relative --ro"
    "$sandbox" --ro "$scratch/missing" -- /bin/true 2>/dev/null
    expect_status 2 $? "missing --ro"
}

case_profile_directory() {
    # A coverage build's profiles (LLVM_PROFILE_FILE=DIR/PATTERN): each
    # sandbox writes them to a fresh directory of its own below DIR, shown
    # writable at DIR, open to every user (mode 1777); DIR is made when
    # missing.
    local dir=$scratch/profiles/raw
    # What is written beside the profile directory must not reach the host
    # (inside, the path may still be writable: under /tmp it lies in the
    # sandbox's own /tmp).
    LLVM_PROFILE_FILE="$dir/%c%p-%m.profraw" "$sandbox" -- /bin/sh -c '
        echo one >'"$dir"'/file || exit 40
        echo no >'"$scratch"'/beside 2>/dev/null
        exit 0'
    expect_status 0 $? "first sandbox"
    LLVM_PROFILE_FILE="$dir/%p.profraw" "$sandbox" -- /bin/sh -c "echo two >$dir/file"
    expect_status 0 $? "second sandbox"
    local subs=("$dir"/sandbox-*)
    [ ${#subs[@]} -eq 2 ] || fail "profile directories: ${subs[*]}"
    local files modes
    files=$(cat "$dir"/sandbox-*/file 2>/dev/null | sort | tr '\n' ' ')
    [ "$files" = "one two " ] || fail "profile files: $files"
    modes=$(stat -c %a "$dir"/sandbox-* | sort -u | tr '\n' ' ')
    [ "$modes" = "1777 " ] || fail "profile directory modes: $modes"
    [ -e "$dir/file" ] || [ -e "$scratch/beside" ] && fail "written beside the profile directories"
    # No directory for a relative pattern, or one whose directory is a
    # pattern: the command runs as without.
    (cd "$scratch" && LLVM_PROFILE_FILE="rel/%p.profraw" "$sandbox" -- /bin/true)
    expect_status 0 $? "relative pattern"
    LLVM_PROFILE_FILE="$scratch/%p/x.profraw" "$sandbox" -- /bin/true
    expect_status 0 $? "pattern in the directory"
    local made
    made=$(find "$scratch" -name 'sandbox-*' | wc -l)
    [ "$made" -eq 2 ] || fail "profile directories made for patterns: $made in all"
}

case_out_files() {
    printf 'vmk0 192.0.2.1\n' >"$scratch/ipv4"
    local out
    out=$("$sandbox" --out "localcli.network_ip_interface_ipv4_get=$scratch/ipv4" -- \
        /bin/sh -c 'localcli network ip interface ipv4 get; cat /sandbox/calls')
    expect_status 0 $? "--out"
    [ "$out" = "vmk0 192.0.2.1
localcli network ip interface ipv4 get" ] || fail "--out answer: $out"
    "$sandbox" --out "bad/name=$scratch/ipv4" -- /bin/true 2>/dev/null
    expect_status 2 $? "--out with a slash"
    "$sandbox" --out "x=$scratch/missing" -- /bin/true 2>/dev/null
    expect_status 2 $? "--out of a missing file"
}

case_signal_forwarded() {
    mkdir -p "$scratch/rw"
    "$sandbox" --rw "$scratch/rw" -- /bin/sh -c \
        'trap "exit 42" TERM; touch '"$scratch"'/rw/ready1; sleep 300 & wait' &
    local pid=$!
    wait_for_file "$scratch/rw/ready1" || fail "the command did not start"
    kill -TERM "$pid"
    wait "$pid"
    expect_status 42 $? "SIGTERM forwarded to the command"
    "$sandbox" --rw "$scratch/rw" -- /bin/bash -c \
        'touch '"$scratch"'/rw/ready2; exec -a '"$token"'-d sleep 300' &
    pid=$!
    wait_for_file "$scratch/rw/ready2" || fail "the command did not start"
    for _ in $(seq 200); do
        still_running "$token-d" && break
        sleep 0.05
    done
    kill -INT "$pid"
    wait "$pid"
    expect_status 130 $? "SIGINT forwarded to the command"
}

case_syslog_files() {
    # The runner captures the line while logger has already returned: the
    # copy inside waits for it (10 s at most) before it reads the file.
    "$sandbox" --syslog "$scratch/log" -- /bin/sh -c \
        'logger -t qeld -p daemon.err "to the file"
        for i in $(seq 200); do
            grep -q "to the file" /sandbox/syslog && break
            sleep 0.05
        done
        cat /sandbox/syslog' >"$scratch/inside"
    expect_status 0 $? "--syslog"
    grep -qx 'daemon.err qeld: to the file' "$scratch/log" || fail "capture: $(cat "$scratch/log")"
    cmp -s "$scratch/log" "$scratch/inside" || fail "/sandbox/syslog is not the capture file"
    # A second run starts the file afresh.
    "$sandbox" --syslog "$scratch/log" -- /bin/true
    [ -s "$scratch/log" ] && fail "capture file not emptied"
    # --syslog-dir names the file after the gtest case, else the command.
    "$sandbox" --syslog-dir "$scratch/logs" -- /bin/sh -c 'logger -t a one' \
        --gtest_filter=Suite/Param.Case/0
    grep -q 'a: one' "$scratch/logs/Suite_Param.Case_0.log" 2>/dev/null ||
        fail "--syslog-dir with a gtest filter: $(ls "$scratch/logs")"
    "$sandbox" --syslog-dir "$scratch/logs" -- /usr/bin/logger -t b two
    grep -q 'b: two' "$scratch/logs/logger.log" 2>/dev/null ||
        fail "--syslog-dir with a command: $(ls "$scratch/logs")"
}

"case_$case_name"
rm -rf "$scratch"
if [ "$failures" -ne 0 ]; then
    echo "$case_name: $failures failure(s)" >&2
    exit 1
fi
echo "$case_name: ok"
