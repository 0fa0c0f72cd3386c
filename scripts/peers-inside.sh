# shellcheck shell=bash
# The system's real peers, for scripts that run inside the sandbox runner
# (the demonstration, the try-out shell): the BMC (bmcsim, with net-snmp's
# snmpd as the AgentX master inside it), the host's management agent in
# qeld's role (snmpd -X), the host's SNMP configuration, and the trap
# destination (snmptrapd). Sourced; needs wait_for (tests/support/wait.sh)
# and bmcsim on PATH. Every peer runs in the background with standard input
# on /dev/null, its own output in a file of its directory under /tmp.

# The AgentX socket of the BMC's own sub-agents (agentxtrap -x PATH).
peers_bmc_agentx=/tmp/bmcsim/agentx.sock
# The BMC's SNMP agent (its AgentX master), for snmpget and snmpwalk.
peers_bmc_snmp=127.0.0.1:10161

# peers_bmc_start [BMCSIM_OPTIONS...]: snmpd as the BMC's AgentX master
# (community public, from 127.0.0.1), then bmcsim bridging the host's
# channels to it and listening for the BMC's sub-agents; returns once its
# control socket answers.
peers_bmc_start() {
    mkdir -p /tmp/bmcsim /tmp/master
    printf 'master agentx\nrocommunity public 127.0.0.1\n' >/tmp/master/snmpd.conf
    /usr/sbin/snmpd -f -Lo -C -c /tmp/master/snmpd.conf -x /tmp/master/agentx.sock \
        "udp:$peers_bmc_snmp" </dev/null >/tmp/master/log 2>&1 &
    wait_for test -S /tmp/master/agentx.sock
    bmcsim "$@" --agentx-master /tmp/master/agentx.sock --agentx-listen "$peers_bmc_agentx" \
        </dev/null >/tmp/bmcsim/stdout 2>&1 &
    wait_for bmcsim ctl show
}

# peers_subagent_start: net-snmp's snmpd -X in the role of qeld, an AgentX
# sub-agent on nuvd's socket serving two objects under
# .1.3.6.1.4.1.99999; its pid in peers_subagent_pid.
peers_subagent_start() {
    mkdir -p /tmp/sub
    cat >/tmp/sub/snmpd.conf <<'CONF'
override .1.3.6.1.4.1.99999.1.0 octet_str "served by the host's sub-agent"
override .1.3.6.1.4.1.99999.2.0 integer 42
CONF
    /usr/sbin/snmpd -f -Lo -C -c /tmp/sub/snmpd.conf -I override -X \
        -x /opt/qeld/sockets/agentx/bmc </dev/null >/tmp/sub/log 2>&1 &
    # shellcheck disable=SC2034 # for the scripts that source this one
    peers_subagent_pid=$!
}

# peers_host_snmp: the host's SNMP configuration as nuvrev reads it: SNMP
# enabled, one trap destination, 127.0.0.1 (community demo-community, where
# snmptrapd listens), and vmk0 at 192.0.2.7 in localcli's answer.
peers_host_snmp() {
    cat >/etc/vmware/snmp.xml <<'XML'
<config><snmpSettings><enable>true</enable>
  <targets>127.0.0.1@162 demo-community</targets></snmpSettings></config>
XML
    cat >/sandbox/out/localcli.network_ip_interface_ipv4_get <<'OUT'
Name  IPv4 Address  IPv4 Netmask   IPv4 Broadcast  Address Type  DHCP DNS
----  ------------  -------------  --------------  ------------  --------
vmk0  192.0.2.7     255.255.255.0  192.0.2.255     DHCP          true
OUT
}

# peers_trapd_start: snmptrapd on udp 127.0.0.1:162, every trap as three
# lines in /tmp/trapd/log ("SNMPv1 trap from agent ..."); returns once it
# listens.
peers_trapd_start() {
    mkdir -p /tmp/trapd
    printf 'disableAuthorization yes\ndoNotRetainNotificationLogs yes\n' >/tmp/trapd/snmptrapd.conf
    snmptrapd -f -Lf /tmp/trapd/log -C -c /tmp/trapd/snmptrapd.conf -m "" -M /nonexistent -On -n \
        -F 'SNMPv1 trap from agent %a: enterprise %N, specific %q, uptime %T\n    %V\n    %v\n' \
        udp:127.0.0.1:162 </dev/null >/dev/null 2>&1 &
    wait_for grep -q 'NET-SNMP version' /tmp/trapd/log
}

# The number of traps snmptrapd has received.
peers_traps() { grep -c '^SNMPv1 trap' /tmp/trapd/log 2>/dev/null; }

# The channel on which nuvd serves the sub-agent (the one bridged to the
# BMC's AgentX master), empty while there is none.
peers_nuvd_channel() { bmcsim ctl show | awk '$1 == "bridge" { print $2; exit }'; }
