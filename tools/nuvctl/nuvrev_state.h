// What nuvrev's processes and statistics file say of it: whether it runs
// the reverse mode, idles (it found the mode or the host's SNMP agent off
// at its start and waits for the restart marker: one process, no
// statistics file), or does not run; and the role of each process, as
// `status` and `trap` name them.
#pragma once

#include <string>
#include <vector>

#include "tools/nuvctl/daemon_stats.h"
#include "tools/nuvctl/procs.h"

enum NuvrevState {
    NUVREV_NOT_RUNNING,
    NUVREV_RUNNING, // its statistics file is current
    NUVREV_IDLE,    // processes of it run, without a current statistics file
};

// The state from nuvrev's statistics `s` and its processes `procs`. The
// agent trap listener of an earlier run, which outlives its main process
// and is named in that run's file, makes no idle nuvrev.
NuvrevState nuvrev_state(const DaemonStats &s, const std::vector<DaemonProcess> &procs);

// Why an idle nuvrev idles, from what is set now (`setting_known` and
// `setting_on`: the reverse-mode setting read from the BMC; `snmp_on`: the
// host's SNMP agent as nuvrev reads its configuration): "the reverse mode
// is off", "the host's SNMP agent is off", or that one of them was at its
// start.
std::string nuvrev_idle_reason(bool setting_known, bool setting_on, bool snmp_on);

// The processes of daemon `name` with their roles, as procs_role() gives
// them (`main_pid`, `listener_pid`), grouped: "31 listener, 40 41
// connection children", "50 main, 51 agent listener".
std::string procs_roles_text(const char *name, const std::vector<DaemonProcess> &procs,
                             int main_pid, int listener_pid);
