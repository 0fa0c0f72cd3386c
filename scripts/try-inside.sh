#!/usr/bin/env bash
# The try-out shell's body. It runs only inside the sandbox runner
# (scripts/try.sh starts it there): on a real host reboot and poweroff are
# real. Arguments: the directories of the programs (nuvd, nuvrev, nuvctl,
# bmcsim). It starts the BMC (bmcsim, with net-snmp's snmpd as its AgentX
# master), nuvd with a sub-agent in qeld's role, the host's SNMP
# configuration, snmptrapd as the trap destination and nuvrev, prints the
# banner, then hands over to bash: an interactive shell on a terminal, the
# commands of standard input otherwise. When that shell ends, the sandbox
# ends every process started here.
set -uo pipefail
if [ ! -e /sandbox/calls ] || [ $$ -ne 2 ]; then
    echo "try-inside.sh: runs only inside the sandbox runner; use scripts/try.sh" >&2
    exit 2
fi
scripts=$(cd "$(dirname "$0")" && pwd)
for dir in "$@"; do
    PATH=$dir:$PATH
done
export PATH
# shellcheck source=tests/support/wait.sh
. "$scripts/../tests/support/wait.sh"
# shellcheck source=scripts/peers-inside.sh
. "$scripts/peers-inside.sh"

problems=()
# come_up WHAT COMMAND...: waits for COMMAND; notes WHAT for the banner if
# it does not succeed.
come_up() {
    local what=$1
    shift
    wait_for "$@" || problems+=("$what did not come up (see: logs 40)")
}

mkdir -p /tmp/try
peers_bmc_start --var RZHVM6=01
nuvd </dev/null >/tmp/try/nuvd.out 2>&1 &
come_up "nuvd's agent socket" test -S /opt/qeld/sockets/agentx/bmc
peers_subagent_start
come_up "the sub-agent's objects" sh -c "snmpget -v2c -c public -t 1 -r 0 $peers_bmc_snmp \
    .1.3.6.1.4.1.99999.1.0 | grep -q STRING"
peers_host_snmp
peers_trapd_start
nuvrev </dev/null >/tmp/try/nuvrev.out 2>&1 &
come_up "nuvrev's trap session" grep -q 'BMC Reverse Proxy Connected' /sandbox/syslog
come_up "nuvrev's agent trap socket" test -S /opt/qeld/sockets/agentx/nuvd
# Every trap that arrives, on this shell's output.
tail -n 0 -f /tmp/trapd/log &

cat <<BANNER
nuv try-out shell: everything runs inside the sandbox runner (reboot and
poweroff are stand-ins that only note their calls in /sandbox/calls).
Running: bmcsim, the BMC (its AgentX master net-snmp's snmpd on udp
$peers_bmc_snmp); nuvd, with net-snmp's snmpd -X as the sub-agent in
qeld's place; nuvrev, in reverse mode; snmptrapd on udp 127.0.0.1:162, the
host's trap destination. The programs:
$(command -v nuvd nuvrev nuvctl bmcsim | sed 's/^/  /')
System log: /sandbox/syslog. Their files: /tmp (bmcsim, master, sub, trapd, try).

BANNER
cat "$scripts/try-banner.txt"
for p in "${problems[@]}"; do
    echo "try: $p" >&2
done
echo
# On a terminal the interactive shell takes a process group of its own:
# a Ctrl-C typed there reaches what it runs, never the daemons and peers.
if [ -t 0 ]; then
    exec bash --rcfile "$scripts/try-shellrc.sh" -i
fi
BASH_ENV=$scripts/try-shellrc.sh exec bash -s
