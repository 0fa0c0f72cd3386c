// nuvrev, the reverse proxy daemon: re-sends the BMC's and the management
// agent's notifications as SNMPv1 traps to the host's trap destinations.
//
// The start decides whether the reverse mode runs on this host at all; when
// it does not, the daemon idles until the restart marker appears and then
// exits, so that the host's service start-up runs it again. Running or
// idle, it holds the single-instance lock.
#include <cstdio>
#include <cstdlib>
#include <syslog.h>

#include "nuv_version.h"
#include "nuvrev/agent_listener.h"
#include "nuvrev/mode_control.h"
#include "nuvrev/nuvrev_stats.h"
#include "nuvrev/trap_send.h"
#include "nuvrev/trap_session.h"
#include "proxy/proxy_log.h"
#include "proxy/snmp_config.h"
#include "proxy/startup.h"
#include "utils/debug_log.h"
#include "utils/flag_files.h"
#include "utils/run_files.h"
#include "utils/shell.h"
#include "utils/supported.h"

namespace
{

constexpr const char *IPV4_SAVE_COMMAND =
    "/sbin/localcli network ip interface ipv4 get > /opt/qeld/tmp/ipv4.txt 2>/dev/null";

const char NUVREV_USAGE[] =
    "usage: nuvrev\n"
    "Re-sends the BMC's and the management agent's notifications as SNMPv1 traps.\n"
    "It takes no arguments: --help and --version are answered, any other argument\n"
    "is named in the system log and ignored.\n";

void say(const char *line)
{
    puts(line);
    fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    if (startup_arguments("nuvrev", NUVREV_USAGE, argc, argv))
        return 0;
    trap_send_init();
    if (!startup_driver_present()) {
        startup_report(LOG_INFO, "nuvrev: ERROR: Missing kzo driver.\n");
        return 0;
    }
    debug_log_refresh();
    if (system_is_supported() == 0) {
        proxy_log(LOG_INFO, "mk10 nuvrev: Server not supported.\n");
        say("mk10 nuvrev:  Server not supported.");
        return 0;
    }
    proxy_log(LOG_INFO, "nuvrev:  Supported Mk10 server detected.\n");
    // The idle daemon is an instance too, so the lock comes before the
    // setting is read; the inherited descriptors go first, so that closing
    // them cannot drop it.
    startup_close_inherited();
    if (startup_single_instance("nuvrev", NUVREV_PID_FILE) != 0)
        return 1;
    int setting = 0;
    if (read_reverse_setting(&setting) != 0)
        return 1;
    if (setting == 0) {
        startup_report(LOG_INFO, "nuvrev:  Reverse NUV disabled.\n");
        wait_for_restart_marker();
        return 1;
    }
    if (snmpEnabled() == 0) {
        say("ESXi Host SNMP disabled. Cannot run NUV Reverse Proxy.");
        proxy_log(LOG_INFO, "ESXi Host SNMP disabled. Cannot run NUV Reverse Proxy.\n");
        wait_for_restart_marker();
        return 1;
    }
    proxy_log(LOG_INFO, "nuvrev:  Reverse NUV enabled and Host SNMP enabled.\n");
    nuvrev_stats_open();
    proxy_debug_init();
    proxy_debug("nuvrev version %s\n", NUV_VERSION);
    clear_qel_stop_request();
    clear_bmc_stop_request();
    if (shell_run(IPV4_SAVE_COMMAND) == -1)
        proxy_debug("localcli cmd to get network ipv4 address failed.\n");
    startup_make_socket_dir();
    nuv_rev_proxy();
    get_host_ipaddress();
    proxy_bmc_rev();
}
