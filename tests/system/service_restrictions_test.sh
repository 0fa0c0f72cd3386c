#!/usr/bin/env bash
# The restrictions of the systemd units, tried on the programs they start.
# systemd is not PID 1 in the sandbox, so each restriction of a unit's
# [Service] section is applied as systemd applies it, with the tools that do
# the same:
#   NoNewPrivileges=yes         setpriv --no-new-privs
#   CapabilityBoundingSet=...   setpriv --bounding-set -all,+CAP...
#   ProtectSystem=strict        every mount read-only in a mount namespace of
#                               the program's own, but /dev, /proc, /sys (and
#                               /sandbox, where the stand-ins for reboot and
#                               poweroff record their calls)
#   ReadWritePaths=P...         P bound writable again
#   StateDirectory=N            /var/lib/N made and writable
#   ProtectHome=yes             /home, /root, /run/user: an empty read-only
#                               directory with mode 000 over each
# A unit setting that is none of these, nor one of the settings that
# restrict nothing (start, restart, kill mode, pid file), fails the test: it
# was not tried. ExecStartPre lines run first ('+': without restrictions),
# then ExecStart, from the unit's own paths (the programs are copied there,
# in the sandbox's throw-away /usr).
#
# Under its unit's restrictions the emulator starts and keeps its NVRAM in
# its state directory; nuvd reads its debug switch in /tmp, writes its pid
# file and statistics in /run, serves a sub-agent (net-snmp's snmpd -X) to
# the BMC's AgentX master (snmpd) and runs the reboot that the BMC orders
# (the stand-in); nuvrev (pid file and statistics too) connects,
# re-sends a BMC notification (agentxtrap) to snmptrapd and runs the
# ordered poweroff. The emulation bites: nuvd with /opt/qeld left read-only
# cannot bind its socket, and only what the units name is writable.
#   service_restrictions_test.sh BUILD_DIR UNIT_DIR      (inside the sandbox)
set -uo pipefail
self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")

# The values of KEY in the [Service] section of a unit file, one a line.
unit_values() { # FILE KEY
    awk -v key="$2" '/^\[/ { s = ($0 == "[Service]") }
        s && index($0, key "=") == 1 { print substr($0, length(key) + 2) }' "$1"
}

# The settings of the [Service] section that restrict nothing, and those
# that this script applies.
plain_keys="Type ExecStartPre ExecStart Restart RestartSec RestartPreventExitStatus KillMode PIDFile"
applied_keys="NoNewPrivileges CapabilityBoundingSet ProtectSystem ReadWritePaths StateDirectory ProtectHome"

# --restrict UNIT_FILE [--drop-rw PATH] -- COMMAND...: in a fresh mount
# namespace (unshare), applies the unit's restrictions and runs COMMAND.
restrict() {
    local unit=$1 drop="" mp opts rw=() caps=-all cap setpriv=(setpriv) p home
    shift
    if [ "$1" = --drop-rw ]; then
        drop=$2
        shift 2
    fi
    shift # --
    # Everything is read from the unit before the mounts: the unit may lie
    # in a directory that ProtectHome hides (a checkout under /root).
    home=$(unit_values "$unit" ProtectHome)
    [ "$(unit_values "$unit" NoNewPrivileges)" = yes ] && setpriv+=(--no-new-privs)
    if grep -q '^CapabilityBoundingSet=' "$unit"; then
        for cap in $(unit_values "$unit" CapabilityBoundingSet); do
            cap=${cap#CAP_}
            caps+=",+${cap,,}"
        done
        setpriv+=(--bounding-set "$caps")
    fi
    for p in $(unit_values "$unit" StateDirectory); do
        mkdir -p "/var/lib/$p"
        rw+=("/var/lib/$p")
    done
    for p in $(unit_values "$unit" ReadWritePaths); do
        [ "$p" = "$drop" ] || rw+=("$p")
    done
    case "$(unit_values "$unit" ProtectSystem)" in
    strict)
        # Field 5 of mountinfo is the mount point, field 6 its options.
        while read -r mp opts; do
            mp=$(printf '%b' "$mp")
            case "$mp" in /dev | /dev/* | /proc | /proc/* | /sys | /sys/* | /sandbox | /sandbox/*) continue ;; esac
            case ",$opts," in *,rw,*) mount -o remount,bind,ro "$mp" || exit 125 ;; esac
        done < <(awk '{ print $5, $6 }' /proc/self/mountinfo)
        ;;
    "") ;;
    *)
        echo "ProtectSystem=$(unit_values "$unit" ProtectSystem): not tried" >&2
        exit 125
        ;;
    esac
    for p in "${rw[@]}"; do
        mount --bind "$p" "$p" && mount -o remount,bind,rw "$p" || exit 125
    done
    if [ "$home" = yes ]; then
        for p in /home /root /run/user; do
            [ -d "$p" ] && { mount -t tmpfs -o ro,mode=000 tmpfs "$p" || exit 125; }
        done
    fi
    exec "${setpriv[@]}" -- "$@"
}

if [ "${1:-}" = --restrict ]; then
    shift
    restrict "$@"
fi

if [ ! -e /sandbox/calls ] || [ $$ -ne 2 ]; then
    echo "service_restrictions_test.sh: runs only inside the sandbox runner" >&2
    exit 2
fi
build=$1 units=$2
export MIBS=
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# wait_for COMMAND...: at most 20 s until the command succeeds.
# shellcheck source=tests/support/wait.sh
. "$(dirname "$self")/../support/wait.sh"
logged() { grep -q -F -e "$1" /sandbox/syslog; }
called() { grep -qx "$1" /sandbox/calls; }
host_channel() { bmcsim ctl show | awk '$1 == "channel" && $3 == "host" { print $2; exit }'; }
no_host_channel() { [ -z "$(host_channel)" ]; }

# Every [Service] setting of every unit is known here.
for unit in "$units"/*.service; do
    while IFS= read -r key; do
        case " $plain_keys $applied_keys " in
        *" $key "*) ;;
        *) fail "$(basename "$unit"): $key was not tried in the sandbox" ;;
        esac
    done < <(awk '/^\[/ { s = ($0 == "[Service]") } s && /^[A-Za-z]+=/ { sub(/=.*/, ""); print }' "$unit")
done

# Runs COMMAND under the restrictions of UNIT (a file name in UNIT_DIR), in
# a mount namespace of its own.
restricted() { # UNIT [--drop-rw PATH] COMMAND...
    local unit=$units/$1
    shift
    unshare --mount --propagation private -- "$self" --restrict "$unit" "$@"
}

# Runs the unit's ExecStartPre lines, then starts its ExecStart (with ARGS
# appended, as a drop-in would) under its restrictions, in the background.
# The lines are split at blanks, as the units write them.
start_unit() { # UNIT ARGS...
    local unit=$1 pre
    shift
    while IFS= read -r pre; do
        if [ "${pre:0:1}" = + ]; then
            ${pre#+}
        else
            # shellcheck disable=SC2086 # the unit's command line, split into its words
            restricted "$unit" -- $pre
        fi || fail "$unit: ExecStartPre $pre"
    done < <(unit_values "$units/$unit" ExecStartPre)
    # shellcheck disable=SC2046 # the unit's command line, split into its words
    restricted "$unit" -- $(unit_values "$units/$unit" ExecStart) "$@" >"/tmp/$unit.log" 2>&1 &
}

install -m 755 "$build/nuvd/nuvd" /usr/sbin/nuvd
install -m 755 "$build/nuvrev/nuvrev" /usr/sbin/nuvrev
install -m 755 "$build/tools/bmcsim/bmcsim" /usr/bin/bmcsim
export PATH=$build/tools/nuvctl:$PATH
mkdir -p /tmp/master /tmp/sub /tmp/trapd /tmp/bmcsim

# What the restrictions leave writable: what the units name, and no more.
restricted nuvd.service -- sh -c 'touch /opt/qeld/x /run/x' ||
    fail "nuvd.service: /opt/qeld or /run not writable"
for p in /etc/x /usr/x /var/x /tmp/x; do
    restricted nuvd.service -- touch "$p" 2>/dev/null && fail "nuvd.service: $p writable"
done
restricted nuvd.service -- ls /root >/dev/null 2>&1 && fail "nuvd.service: /root readable"
[ "$(restricted nuvd.service -- sh -c 'grep -E "^(CapBnd|NoNewPrivs)" /proc/self/status' |
    awk '{ print $2 }' | paste -s -d ' ')" = "0000000000000000 1" ] ||
    fail "nuvd.service: capabilities or no_new_privs not as the unit says"

# The BMC: the emulator under its unit, with net-snmp's snmpd as its AgentX
# master and a socket for its own sub-agents' notifications.
printf 'master agentx\nrocommunity public 127.0.0.1\n' >/tmp/master/snmpd.conf
/usr/sbin/snmpd -f -Lo -C -c /tmp/master/snmpd.conf -x /tmp/master/agentx.sock \
    udp:127.0.0.1:10161 >/tmp/master/log 2>&1 &
wait_for test -S /tmp/master/agentx.sock || fail "the AgentX master did not start"
start_unit nuv-bmcsim.service --agentx-master /tmp/master/agentx.sock \
    --agentx-listen /tmp/bmcsim/agentx.sock
wait_for bmcsim ctl show || fail "nuv-bmcsim.service: bmcsim did not start: $(cat /tmp/nuv-bmcsim.service.log)"

# With /opt/qeld left read-only, nuvd cannot bind its socket.
restricted nuvd.service --drop-rw /opt/qeld -- /usr/sbin/nuvd >/tmp/nuvd-ro.log 2>&1
rc=$?
{ [ "$rc" -eq 1 ] && grep -q '^bind: ' /tmp/nuvd-ro.log; } ||
    fail "nuvd with /opt/qeld read-only: status $rc, $(cat /tmp/nuvd-ro.log)"

# nuvd: its debug switch, a sub-agent served, the BMC's reboot order.
touch /tmp/nuvd.text
start_unit nuvd.service
wait_for test -S /opt/qeld/sockets/agentx/bmc || fail "nuvd.service: no socket: $(cat /tmp/nuvd.service.log)"
printf 'override .1.3.6.1.4.1.99999.1.0 octet_str "served under the unit"\n' >/tmp/sub/snmpd.conf
/usr/sbin/snmpd -f -Lo -C -c /tmp/sub/snmpd.conf -I override -X \
    -x /opt/qeld/sockets/agentx/bmc >/tmp/sub/log 2>&1 &
sub=$!
wait_for sh -c 'snmpget -v2c -c public -On -t 1 -r 0 127.0.0.1:10161 .1.3.6.1.4.1.99999.1.0 |
    grep -q "served under the unit"' || fail "nuvd.service: the sub-agent was not served"
logged 'nuvd version' || fail "nuvd.service: the debug switch in /tmp was not read"
# The single-instance lock's pid file and the statistics file, in /run.
for f in /run/nuvd.pid /run/nuvd.stats; do
    [ -s "$f" ] || fail "nuvd.service: no $f"
done
channel=$(host_channel)
bmcsim ctl shutdown "$channel" 1 0 "restrictions trial" >/dev/null
wait_for called reboot || fail "nuvd.service: the ordered reboot did not run"
kill "$sub"
wait_for sh -c "bmcsim ctl events --channel $channel | grep -q 'SNMP_HELLO bye'" ||
    fail "nuvd.service: no farewell"
wait_for no_host_channel
rm -f /tmp/nuvd.text

# nuvrev: connected, a BMC notification re-sent as a trap, the poweroff.
cat >/etc/vmware/snmp.xml <<'XML'
<config><snmpSettings><enable>true</enable>
  <targets>127.0.0.1@162 trial</targets></snmpSettings></config>
XML
printf 'disableAuthorization yes\ndoNotRetainNotificationLogs yes\n' >/tmp/trapd/snmptrapd.conf
snmptrapd -f -Lf /tmp/trapd/log -C -c /tmp/trapd/snmptrapd.conf -m "" -M /nonexistent -On -n \
    -F 'SNMPv1 trap %N %q\n' udp:127.0.0.1:162 >/dev/null 2>&1 &
wait_for grep -q 'NET-SNMP version' /tmp/trapd/log || fail "snmptrapd did not start"
nuvctl reverse on >/dev/null || fail "nuvctl reverse on"
[ -s /var/lib/nuv-bmcsim/nvram ] || fail "nuv-bmcsim.service: no NVRAM file in its state directory"
start_unit nuvrev.service
wait_for logged 'BMC Reverse Proxy Connected' ||
    fail "nuvrev.service: not connected: $(cat /tmp/nuvrev.service.log)"
wait_for test -S /opt/qeld/sockets/agentx/nuvd || fail "nuvrev.service: no agent trap socket"
for f in /run/nuvrev.pid /run/nuvrev.stats; do
    [ -s "$f" ] || fail "nuvrev.service: no $f"
done
agentxtrap -m "" -M /nonexistent -x /tmp/bmcsim/agentx.sock 1.3.6.1.4.1.10876.0.42 \
    1.3.6.1.4.1.10876.2.1.0 s "trial notification" || fail "agentxtrap"
wait_for grep -q '^SNMPv1 trap' /tmp/trapd/log || fail "nuvrev.service: no trap re-sent"
channel=$(host_channel)
bmcsim ctl shutdown "$channel" 0 0 "restrictions trial" >/dev/null
wait_for called poweroff || fail "nuvrev.service: the ordered poweroff did not run"

if [ "$failures" -gt 0 ]; then
    echo "--- system log" >&2
    tail -n 40 /sandbox/syslog >&2
fi
[ "$failures" -eq 0 ]
