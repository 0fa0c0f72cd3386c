#!/usr/bin/env bash
# The try-out shell (scripts/try.sh) from the host, as a new operator drives
# it from a fresh state:
# - "banner": every command of its banner (the lines "  $ COMMAND" of
#   scripts/try.sh --help), fed on standard input, each checked by what it
#   shows and by what the peers saw: the traps at the trap destination, the
#   lines of the system log, the stand-ins' calls; `nuvctl status --check`
#   says OK; the daemons wrote no line at error level;
# - "walkthrough": the commands of docs/walkthrough.md, in its order, each
#   ending well, with what the page says they do;
# - "terminal": the same shell on a terminal (script(1)), interactive: a
#   Ctrl-C at its prompt (SIGINT to the shell's process group) reaches none
#   of the daemons and peers;
# and in both, once the shell has ended, no process of the session is left.
# TRY_OPTIONS name the programs: `--build-dir DIR` a build tree's, or
# `--installed=ROOT` the installed packages (the package test's scratch
# install).
#   try_test.sh banner|terminal|walkthrough SCRATCH_DIR SYSLOG_FILE TRY_OPTIONS...
set -u
here=$(cd "$(dirname "$0")" && pwd)
try=$here/../../scripts/try.sh
mode=$1 scratch=$2 syslog=$3
shift 3
programs=("$@")
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
rm -rf "$scratch"
mkdir -p "$scratch"
# Every process of the session carries this in its environment (the sandbox
# passes the caller's on), so that one left behind can be found.
mark="try-test-$$-$RANDOM"

# The output of command N (between the markers the input puts around it).
section() { sed -n "/^==$1== begin/,/^==$1== status/p" "$scratch/out"; }
status_of() { sed -n "s/^==$1== status //p" "$scratch/out"; }
# The output of the last command whose text is $1.
section_of_command() {
    local n=0 at=0 cmd
    while IFS= read -r cmd; do
        n=$((n + 1))
        [ "$cmd" = "$1" ] && at=$n
    done <"$scratch/commands"
    section "$at"
}
shows() { grep -q -e "$2" <<<"$(section "$1")" || fail "[$1] $3: no \"$2\" in: $(section "$1")"; }
hides() { ! grep -q -e "$2" <<<"$(section "$1")" || fail "[$1] $3: \"$2\" in: $(section "$1")"; }
logged() { grep -q -F -e "$1" "$syslog" || fail "not in the system log: $1"; }

# The processes on the host that came from the session.
session_processes() { grep -l -s -a -e "TRY_TEST_MARK=$mark" /proc/[0-9]*/environ; }
nothing_left() {
    local _
    for _ in $(seq 100); do
        [ -z "$(session_processes)" ] && return 0
        sleep 0.1
    done
    fail "processes of the session left: $(session_processes | tr '\n' ' ')"
}

# The checks of one banner command, by its text and its place among the
# commands of the same text. A command without checks fails the test: the
# banner and this table go together.
check_command() { # N OCCURRENCE COMMAND
    local n=$1 nth=$2 cmd=$3
    [ "$(status_of "$n")" = 0 ] || fail "[$n] $cmd: exit status $(status_of "$n")"
    case "$nth:$cmd" in
    "1:nuvctl status")
        [ "$(section "$n" | grep -c 'running, pid')" = 2 ] ||
            fail "[$n] status: both daemons should run: $(section "$n")"
        shows "$n" 'RZHVM6 = 01: on' "the reverse setting"
        ;;
    "2:nuvctl status")
        shows "$n" 'reboot in [0-9]* s' "the pending reboot"
        ;;
    "1:snmpwalk "*)
        shows "$n" "STRING: \"served by the host's sub-agent\"" "the sub-agent's object"
        shows "$n" 'INTEGER: 42' "the sub-agent's second object"
        hides "$n" 'Timeout' "the walk"
        ;;
    "1:agentxtrap "* | "1:nuvctl trap "*) ;; # their traps: below
    "1:bmcsim ctl shutdown"*" 1 60 "*)
        logged 'System will reboot in 60 seconds due to firmware update.'
        ;;
    "1:bmcsim ctl shutdown"*" 2 0 "*)
        logged 'Shutdown due to update postponed has been Aborted.'
        ;;
    "1:logs 3")
        shows "$n" 'has been Aborted' "the abort's line"
        ;;
    "1:cat /sandbox/calls")
        hides "$n" 'reboot\|poweroff' "the aborted reboot"
        ;;
    "1:nuvctl stats")
        shows "$n" 'traps_built  *2 ' "the two traps built"
        shows "$n" 'datagrams_sent\[127.0.0.1\]  *2 ' "the two datagrams"
        shows "$n" 'timers_aborted  *1 ' "the aborted timer"
        ;;
    "1:nuvctl status --check")
        shows "$n" '^NUV OK' "the monitoring check"
        ;;
    *)
        fail "[$n] no check for the banner's command: $cmd"
        ;;
    esac
}

# session COMMANDS: a fresh session typed COMMANDS (one a line), its output
# in $scratch/out. Each command goes between markers, its status after it;
# after each one whose effect comes later than its end, a wait for that
# effect, as a person typing sees it before the next command: a trap at the
# destination, the daemon's answer to the BMC's line or order, the
# stand-in's call of an order due at once. Last, every trap received.
session() {
    local n=0 traps=0 orders=0 lines=0 cmd
    # The single quotes keep the waits' expansions for the session's shell.
    # shellcheck disable=SC2016
    while IFS= read -r cmd; do
        n=$((n + 1))
        printf 'echo "==%d== begin"\n%s\necho "==%d== status $?"\n' "$n" "$cmd" "$n"
        case "$cmd" in
        agentxtrap* | "nuvctl trap"*)
            traps=$((traps + 1))
            printf 'wait_for test "$(peers_traps)" -ge %d\n' "$traps"
            ;;
        "bmcsim ctl shutdown"*)
            orders=$((orders + 1))
            printf 'wait_for test "$(bmcsim ctl events | grep -c "shutdown reply")" -ge %d\n' \
                "$orders"
            case "$cmd" in *" 0 0 "*) printf 'wait_for grep -q poweroff /sandbox/calls\n' ;; esac
            ;;
        "bmcsim ctl log"*)
            lines=$((lines + 1))
            printf 'wait_for test "$(bmcsim ctl events | grep -c "log reply")" -ge %d\n' "$lines"
            ;;
        esac
    done <<<"$1" >"$scratch/input"
    printf '%s\n' "$1" >"$scratch/commands"
    printf 'echo "==traps== begin"\ntraps\necho "==traps== status $?"\n' >>"$scratch/input"
    TRY_TEST_MARK=$mark "$try" "${programs[@]}" --syslog "$syslog" <"$scratch/input" \
        >"$scratch/out" 2>&1
    local rc=$?
    [ "$rc" = 0 ] || fail "try.sh: exit status $rc"
    ! grep -q '^try: ' "$scratch/out" || fail "the session did not come up: $(grep '^try: ' "$scratch/out")"
    ! grep -q 'command not found' "$scratch/out" ||
        fail "a command not found: $(grep 'command not found' "$scratch/out")"
}

# What the trap destination received: the BMC's notification and the
# agent's, each once, and nothing else.
two_traps() {
    local got
    got=$(section traps)
    [ "$(grep -c '^SNMPv1 trap' <<<"$got")" = 2 ] || fail "two traps expected: $got"
    grep -q 'enterprise .1.3.6.1.4.1.10876, specific .42' <<<"$got" || fail "the BMC's trap: $got"
    grep -q 'STRING: "Power supply 2 failure"' <<<"$got" || fail "the BMC's binding: $got"
    grep -q 'enterprise .1.3.6.1.6.3.1.1.5,' <<<"$got" || fail "the agent's trap: $got"
    grep -q '.1.3.6.1.2.1.2.2.1.1.2 = INTEGER: 2' <<<"$got" || fail "the agent's binding: $got"
}

# errors_are [TEXT...]: the session's lines at error level, in order, begin
# with these texts, one line each, and there are no others.
errors_are() {
    local found=() want=("$@") i
    mapfile -t found < <(sed -n 's/^daemon\.err [^:]*: //p' "$syslog")
    [ ${#found[@]} = ${#want[@]} ] || fail "lines at error level: ${found[*]}"
    for ((i = 0; i < ${#found[@]} && i < ${#want[@]}; i++)); do
        [[ ${found[$i]} == "${want[$i]}"* ]] || fail "line at error level: ${found[$i]}"
    done
}

case_banner() {
    local commands n=0 cmd
    commands=$("$try" --help | sed -n 's/^  \$ //p')
    [ -n "$commands" ] || fail "no command in the banner"
    session "$commands"
    local -A seen=()
    while IFS= read -r cmd; do
        n=$((n + 1))
        seen[$cmd]=$((${seen[$cmd]:-0} + 1))
        check_command "$n" "${seen[$cmd]}" "$cmd"
    done <<<"$commands"
    two_traps
    errors_are
}

# The commands of the walkthrough page (the lines "    nuv-try# COMMAND"),
# typed in order as the page shows them: each ends with status 0, the
# traps and the stand-in's calls are those the page shows, the second nuvd
# is refused with its line, and the last check says OK.
case_walkthrough() { # PAGE
    local commands n=0 cmd last=0
    commands=$(sed -n 's/^    nuv-try# //p' "$1" | grep -vx exit)
    [ -n "$commands" ] || fail "no command in $1"
    session "$commands"
    while IFS= read -r cmd; do
        n=$((n + 1))
        [ "$(status_of "$n")" = 0 ] || fail "[$n] $cmd: exit status $(status_of "$n"): $(section "$n")"
        [ "$cmd" = "nuvctl status --check" ] && last=$n
    done <<<"$commands"
    [ "$last" -gt 0 ] && shows "$last" '^NUV OK' "the last monitoring check"
    two_traps
    grep -qx 'poweroff' <<<"$(section_of_command 'cat /sandbox/calls')" ||
        fail "the stand-in's poweroff: $(section_of_command 'cat /sandbox/calls')"
    errors_are "nuvd: another nuvd is running"
}

case_terminal() {
    cat >"$scratch/input" <<'EOF'
nuvctl status --check; echo "==1== status $?"
kill -INT -"$(ps -o pgid= -p $$ | tr -d ' ')"; echo "==2== interrupted"
nuvctl status --check; echo "==3== status $?"
exit
EOF
    # script(1) gives the session a terminal and types the input into it.
    TRY_TEST_MARK=$mark script -q -e -c "$try ${programs[*]} --syslog $syslog" /dev/null \
        <"$scratch/input" >"$scratch/out" 2>&1
    local rc=$?
    [ "$rc" = 0 ] || fail "try.sh on a terminal: exit status $rc: $(cat "$scratch/out")"
    grep -q 'nuv-try ' "$scratch/out" || fail "no prompt: $(cat "$scratch/out")"
    [ "$(grep -c 'NUV OK - ' "$scratch/out")" = 2 ] ||
        fail "the check before and after the Ctrl-C: $(cat "$scratch/out")"
    grep -q '==3== status 0' "$scratch/out" || fail "after the Ctrl-C: $(cat "$scratch/out")"
}

case "$mode" in
banner) case_banner ;;
terminal) case_terminal ;;
walkthrough) case_walkthrough "$here/../../docs/walkthrough.md" ;;
*)
    echo "usage: try_test.sh banner|terminal|walkthrough SCRATCH SYSLOG TRY_OPTIONS..." >&2
    exit 2
    ;;
esac
nothing_left
[ "$failures" -eq 0 ]
