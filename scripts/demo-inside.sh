#!/usr/bin/env bash
# The demonstration's body. It runs only inside the sandbox runner
# (scripts/demo.sh starts it there): on a real host reboot and poweroff are
# real. Argument: the build directory. Each step says what it shows, runs
# commands that can be copied into a sandbox shell, and prints the system-log
# lines that belong to it; a summary closes, one line per feature, and the
# exit status is 1 if any feature failed.
set -uo pipefail
if [ ! -e /sandbox/calls ] || [ $$ -ne 2 ]; then
    echo "demo-inside.sh: runs only inside the sandbox runner; use scripts/demo.sh" >&2
    exit 2
fi
build=$1
export PATH=$build/tools/nuvctl:$build/tools/bmcsim:$build/nuvd:$build/nuvrev:$PATH
export MIBS=
syslog=/sandbox/syslog
steps=0
log_from=0
results=()
failed=0

# A step: its number and the one line of what it shows.
step() {
    steps=$((steps + 1))
    printf '\n[%d] %s\n' "$steps" "$*"
    log_from=$(wc -l <"$syslog")
}

# Shows a command as it can be typed, then runs it.
run() {
    local shown='$' a
    for a in "$@"; do
        if [[ $a =~ ^[A-Za-z0-9_./:=@%+,-]+$ ]]; then
            shown+=" $a"
        else
            shown+=" '${a//\'/\'\\\'\'}'"
        fi
    done
    echo "$shown"
    "$@"
}

# Up to MAX system-log lines of this step that match PATTERN, level and text.
show_log() { # PATTERN [MAX]
    tail -n +"$((log_from + 1))" "$syslog" | grep -E -e "$1" | head -n "${2:-4}" |
        sed -E 's/^[a-z0-9]+\.([a-z]+) [^:]*: /  log \1: /'
}

# wait_for COMMAND...: at most 20 s until the command succeeds.
# shellcheck source=tests/support/wait.sh
. "$(dirname "$0")/../tests/support/wait.sh"
# shellcheck source=scripts/peers-inside.sh
. "$(dirname "$0")/peers-inside.sh"

# Keeps one summary line: the feature and whether the command succeeded.
outcome() { # LABEL COMMAND...
    local label=$1 mark=ok
    shift
    "$@" >/dev/null 2>&1 || {
        mark=FAILED
        failed=1
    }
    local dots
    dots=$(printf '%*s' $((76 - ${#label})) '' | tr ' ' .)
    results+=("$label $dots $mark")
}

# shellcheck disable=SC2317 # called by name, through outcome
logged() { tail -n +"$((log_from + 1))" "$syslog" | grep -q -F -e "$1"; }
# shellcheck disable=SC2317 # called by name, through outcome
trap_count_is() { [ "$(peers_traps)" -ge "$1" ]; }

# The BMC: the emulator, with net-snmp's snmpd as the AgentX master inside it
# and a socket where the BMC's own sub-agents send their notifications.
peers_bmc_start --held 12-15
echo "The BMC: bmcsim (channels 12-15 held by others), its AgentX master net-snmp's snmpd."

step "Supported-platform check: the first asks the BMC and keeps the answer, the second reads it"
run nuvctl supported
show_log 'Kzo5'
run nuvctl supported
run bmcsim ctl events | grep 'status query'
outcome "supported check: asked the BMC once, then answered from the cache file" \
    test "$(bmcsim ctl events | grep -c 'status query')" -eq 1

step "Forward proxy: an SNMP manager reads the host sub-agent's objects from the BMC's agent"
run nuvd &
wait_for test -S /opt/qeld/sockets/agentx/bmc
echo "(net-snmp's snmpd -X, in the role of qeld, connects to /opt/qeld/sockets/agentx/bmc)"
peers_subagent_start
wait_for sh -c 'snmpget -v2c -c public -On -t 1 -r 0 127.0.0.1:10161 .1.3.6.1.4.1.99999.1.0 |
    grep -q STRING'
run snmpget -v2c -c public -On 127.0.0.1:10161 .1.3.6.1.4.1.99999.1.0 .1.3.6.1.4.1.99999.2.0 |
    tee /tmp/snmpget.out
show_log 'nuvd|NUVD' 3
outcome "forward: snmpget answered by the host sub-agent through nuvd" \
    grep -q 'served by the host' /tmp/snmpget.out
channel=$(peers_nuvd_channel)

step "The BMC's event-log line and shutdown orders on nuvd's channel ($channel)"
run bmcsim ctl log "$channel" "fan 2 speed restored"
run bmcsim ctl shutdown "$channel" 1 60 "firmware update"
wait_for logged 'firmware update'
run bmcsim ctl shutdown "$channel" 2 0 "update postponed"
wait_for logged 'postponed'
run bmcsim ctl shutdown "$channel" 0 0 "power button held"
wait_for grep -q poweroff /sandbox/calls
show_log 'fan 2|firmware|postponed|power button|shutdown' 6
echo "stand-in commands called: $(paste -s -d ' ' /sandbox/calls)"
outcome "log and shutdown: event-log line, reboot aborted, poweroff run (stand-in)" \
    sh -c 'grep -q "fan 2 speed restored" /sandbox/syslog && ! grep -q reboot /sandbox/calls &&
        grep -q poweroff /sandbox/calls'

step "The sub-agent leaves: nuvd says farewell to the BMC on its channel"
kill "$peers_subagent_pid"
wait_for sh -c "bmcsim ctl events --channel $channel | grep -q 'SNMP_HELLO bye'"
run bmcsim ctl events --channel "$channel" | grep SNMP_HELLO
outcome "farewell: the sub-agent left, nuvd said bye to the BMC" \
    sh -c "bmcsim ctl events --channel $channel | grep -q 'SNMP_HELLO bye'"

step "Reverse mode: nuvctl switches the BMC's setting on; nuvrev starts, reads it, connects"
peers_host_snmp
echo "(/etc/vmware/snmp.xml: SNMP enabled, trap destination 127.0.0.1, where snmptrapd listens)"
peers_trapd_start
run nuvctl reverse on
run nuvrev &
nuvrev_pid=$!
wait_for logged 'BMC Reverse Proxy Connected'
wait_for test -S /opt/qeld/sockets/agentx/nuvd
show_log 'nuvrev|Connected' 4
outcome "reverse on: the setting written; nuvrev started with it and connected" \
    logged 'BMC Reverse Proxy Connected'

step "A notification raised in the BMC (net-snmp's agentxtrap) reaches the trap destination"
run agentxtrap -m "" -M /nonexistent -x "$peers_bmc_agentx" 1.3.6.1.4.1.10876.0.42 \
    1.3.6.1.4.1.10876.2.1.0 s "Power supply 2 failure"
wait_for trap_count_is 1
grep -A2 '^SNMPv1 trap' /tmp/trapd/log | tail -n 3
outcome "reverse: a BMC notification reached the trap destination (SNMPv1)" \
    trap_count_is 1

step "A notification of the host's management agent, sent with nuvctl trap"
run nuvctl trap 1.3.6.1.6.3.1.1.5.3 1.3.6.1.2.1.2.2.1.1.2 i 2 \
    1.3.6.1.4.1.10876.2.3.0 s "vmnic1 link down"
wait_for trap_count_is 2
grep -A2 '^SNMPv1 trap' /tmp/trapd/log | tail -n 3
outcome "reverse: the host agent's notification (nuvctl trap) reached it too" trap_count_is 2

step "The BMC announces its own reset: nuvrev re-sends it, says farewell, connects anew (10 s)"
run bmcsim ctl reset all
wait_for trap_count_is 3
wait_for logged 'BMC Reverse Proxy Connected'
show_log 'Sending trap|Connected' 3
outcome "reset: nuvrev re-sent the BMC's reset and connected anew" \
    sh -c "[ \$(grep -c '^SNMPv1 trap' /tmp/trapd/log) -ge 3 ] &&
        tail -n +$((log_from + 1)) $syslog | grep -q 'BMC Reverse Proxy Connected'"

step "What an operator sees: nuvctl status"
run nuvctl status | tee /tmp/status.out
outcome "status: both daemons running and the reverse mode on" \
    sh -c 'grep -c "running, pid" /tmp/status.out | grep -qx 2 &&
        grep -q "RZHVM6 = 01: on" /tmp/status.out'

step "Reverse mode off: nuvctl writes the setting and requests the stop of both sides"
run nuvctl reverse --wait 3 off
wait "$nuvrev_pid"
rc=$?
echo "(nuvrev exited with status $rc; the host's service start-up runs it again)"
run nuvrev &
wait_for logged 'Reverse NUV disabled'
show_log 'shutting down|disabled' 3
outcome "reverse off: nuvrev stopped; started again, it idles with the mode off" \
    sh -c "[ $rc -eq 1 ] && tail -n +$((log_from + 1)) $syslog | grep -q 'Reverse NUV disabled'"

# The counters of the run, and the check a monitoring system would run.
nuvctl stats --json >/tmp/stats.json
outcome "stats: the three traps and the sub-agent's PDUs counted (nuvctl stats)" \
    sh -c 'grep -q "\"traps_built\":3," /tmp/stats.json &&
        grep -q "\"datagrams_sent\":{\"127.0.0.1\":3}" /tmp/stats.json &&
        ! grep -q "\"pdus_to_agent\":0," /tmp/stats.json'
nuvctl status --check >/tmp/check.out
check_status=$?
outcome "monitoring: nuvctl status --check says OK (exit status 0)" test "$check_status" -eq 0

printf '\n== Summary\n'
printf '%s\n' "${results[@]}"
printf '\n$ nuvctl stats --changed\n'
nuvctl stats --changed
printf '\n$ nuvctl status --check\n'
cat /tmp/check.out
echo "(exit status $check_status)"
exit "$failed"
