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

"$bmcsim" ctl quit >/dev/null 2>&1
wait "$bmcsim_pid" 2>/dev/null

# ---------------------------------------------------------------------------
# The forward proxy: an SNMP manager asks the BMC's AgentX master for objects
# that the host's sub-agent serves, through nuvd.
step "BMC's AgentX master (net-snmp snmpd, SNMP on udp 127.0.0.1:10161)"
mkdir -p /tmp/master /tmp/sub
printf 'master agentx\nrocommunity public 127.0.0.1\n' >/tmp/master/snmpd.conf
/usr/sbin/snmpd -f -Lo -C -c /tmp/master/snmpd.conf -x /tmp/master/agentx.sock \
    udp:127.0.0.1:10161 >/tmp/master/log 2>&1 &
for _ in $(seq 100); do [ -S /tmp/master/agentx.sock ] && break; sleep 0.05; done
"$bmcsim" --held 12-15 --agentx-master /tmp/master/agentx.sock >/tmp/bmcsim/stdout 2>&1 &
bmcsim_pid=$!
for _ in $(seq 100); do "$bmcsim" ctl show >/dev/null 2>&1 && break; sleep 0.05; done

step "nuvd starts: supported check from the cache, listens for the agent"
"$build/nuvd/nuvd" &
for _ in $(seq 100); do [ -S /opt/qeld/sockets/agentx/bmc ] && break; sleep 0.05; done
ls -l /opt/qeld/sockets/agentx/

step "The host's sub-agent in the role of qeld (snmpd -X) connects to nuvd"
cat >/tmp/sub/snmpd.conf <<'CONF'
override .1.3.6.1.4.1.99999.1.0 octet_str "served by the host's sub-agent"
override .1.3.6.1.4.1.99999.2.0 integer 42
CONF
/usr/sbin/snmpd -f -Lo -C -c /tmp/sub/snmpd.conf -I override -X \
    -x /opt/qeld/sockets/agentx/bmc >/tmp/sub/log 2>&1 &
sub_pid=$!
for _ in $(seq 200); do
    MIBS= snmpget -v2c -c public -On -t 1 -r 0 127.0.0.1:10161 .1.3.6.1.4.1.99999.1.0 2>/dev/null |
        grep -q STRING && break
    sleep 0.1
done
channel=$("$bmcsim" ctl show | awk '$1 == "channel" && $3 == "host" { print $2; exit }')
echo "nuvd's channel: $channel (12-15 are held by other software)"

step "snmpget and snmpwalk sent to the BMC's agent"
run env MIBS= snmpget -v2c -c public -On 127.0.0.1:10161 .1.3.6.1.4.1.99999.1.0 .1.3.6.1.4.1.99999.2.0
run env MIBS= snmpwalk -v2c -c public -On 127.0.0.1:10161 .1.3.6.1.4.1.99999

step "The BMC sends an event-log line and shutdown orders on nuvd's channel"
run "$bmcsim" ctl log "$channel" "BMC event log: fan 2 speed 35%d RPM restored"
run "$bmcsim" ctl shutdown "$channel" 1 60 "BMC firmware update"
sleep 0.3
run "$bmcsim" ctl shutdown "$channel" 2 0 "BMC firmware update"
sleep 0.3
run "$bmcsim" ctl shutdown "$channel" 0 0 "power button held"
sleep 0.5
echo "stand-in commands called: $(tr '\n' ' ' </sandbox/calls)"

step "The sub-agent leaves: nuvd says farewell to the BMC"
kill "$sub_pid"
sleep 0.5
# The forward control packets on the channel: hello (operation 1), bye (2).
grep '"channel":'"$channel"',"dir":"in","len":12,' /tmp/bmcsim/events.jsonl |
    grep -o '"hex":"0c00....93000d00....0400' | sed -e 's/.*0d00\(..\)00.*/\1/' \
        -e 's/^01$/host -> BMC: SNMP_HELLO hello/' -e 's/^02$/host -> BMC: SNMP_HELLO bye/'

"$bmcsim" ctl quit >/dev/null 2>&1
wait "$bmcsim_pid" 2>/dev/null

# ---------------------------------------------------------------------------
# The reverse proxy: notifications raised in the BMC, and by the host's
# management agent, reach the host's trap destinations as SNMPv1 traps.
step "Host SNMP configuration, vmk0 address, trap destination (snmptrapd on udp 127.0.0.1:162)"
cat >/etc/vmware/snmp.xml <<'XML'
<config>
  <snmpSettings>
    <enable>true</enable>
    <port>161</port>
    <targets>127.0.0.1@162 demo-community</targets>
  </snmpSettings>
</config>
XML
cat >/sandbox/out/localcli.network_ip_interface_ipv4_get <<'OUT'
Name  IPv4 Address  IPv4 Netmask   IPv4 Broadcast  Address Type  DHCP DNS
----  ------------  -------------  --------------  ------------  --------
vmk0  192.0.2.7     255.255.255.0  192.0.2.255     DHCP          true
OUT
cat /etc/vmware/snmp.xml
mkdir -p /tmp/trapd
printf 'disableAuthorization yes\ndoNotRetainNotificationLogs yes\n' >/tmp/trapd/snmptrapd.conf
snmptrapd -f -Lf /tmp/trapd/log -C -c /tmp/trapd/snmptrapd.conf -m "" -M /nonexistent -On -n \
    -F 'SNMPv1 trap from agent %a (%P): enterprise %N, generic %w, specific %q, uptime %T\n    %V\n    %v\n' \
    udp:127.0.0.1:162 >/dev/null 2>&1 &
for _ in $(seq 100); do grep -q 'NET-SNMP version' /tmp/trapd/log 2>/dev/null && break; sleep 0.05; done

step "BMC with reverse mode enabled in NVRAM (RZHVM6 = 01) and a notification source"
"$bmcsim" --var RZHVM6=01 --agentx-listen /tmp/bmcsim/agentx.sock >/tmp/bmcsim/stdout 2>&1 &
bmcsim_pid=$!
for _ in $(seq 100); do "$bmcsim" ctl show >/dev/null 2>&1 && break; sleep 0.05; done

step "nuvrev starts: reads the setting and the SNMP configuration, greets and connects"
"$build/nuvrev/nuvrev" >/tmp/nuvrev.out 2>&1 &
nuvrev_pid=$!
for _ in $(seq 200); do "$bmcsim" ctl show | grep -q '^connected' && break; sleep 0.05; done
"$bmcsim" ctl show | grep -E '^(greeted|connected)'
for _ in $(seq 100); do [ -S /opt/qeld/sockets/agentx/nuvd ] && break; sleep 0.05; done

step "A notification raised in the BMC (net-snmp agentxtrap on the BMC's master socket)"
run agentxtrap -m "" -M /nonexistent -x /tmp/bmcsim/agentx.sock 1.3.6.1.4.1.10876.0.42 \
    1.3.6.1.4.1.10876.2.1.0 s "Power supply 2 failure" 1.3.6.1.4.1.10876.2.2.0 i 3
step "A notification sent by the host's management agent on /opt/qeld/sockets/agentx/nuvd"
run "$build/tools/agentxsend/agentxsend" /opt/qeld/sockets/agentx/nuvd 1.3.6.1.6.3.1.1.5.3 \
    12345 1.3.6.1.2.1.2.2.1.1.2 i 2 1.3.6.1.4.1.10876.2.3.0 s "vmnic1 link down"
for _ in $(seq 100); do [ "$(grep -c '^SNMPv1 trap' /tmp/trapd/log)" -ge 2 ] && break; sleep 0.05; done

step "The BMC announces its own reset: nuvrev re-sends it, says farewell and connects anew"
run "$bmcsim" ctl reset all
for _ in $(seq 300); do [ "$(grep -c '^SNMPv1 trap' /tmp/trapd/log)" -ge 3 ] && break; sleep 0.05; done
echo "(nuvrev waits 10 s after the farewell before it opens a new channel)"
for _ in $(seq 150); do
    [ "$(grep -c 'BMC Reverse Proxy Connected' /sandbox/syslog)" -ge 2 ] && break
    sleep 0.1
done
"$bmcsim" ctl show | grep -E '^connected'

step "What the trap destination received (snmptrapd's log)"
grep -A2 '^SNMPv1 trap' /tmp/trapd/log

step "The BMC-side stop request: the trap session says farewell and nuvrev exits"
run touch /opt/qeld/tmp/nuvrevbmcstop.text
wait "$nuvrev_pid"
echo "nuvrev exited with status $?"

"$bmcsim" ctl quit >/dev/null 2>&1
wait "$bmcsim_pid" 2>/dev/null
exit 0
