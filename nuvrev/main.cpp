// nuvrev, the reverse proxy daemon: re-sends the BMC's and the management
// agent's notifications as SNMPv1 traps to the host's trap destinations.
//
// The start decides whether the reverse mode runs on this host at all; when
// it does not, the daemon idles until the restart marker appears and then
// exits, so that the host's service start-up runs it again.
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "nuvrev/agent_listener.h"
#include "nuvrev/mode_control.h"
#include "nuvrev/snmp_config.h"
#include "nuvrev/trap_send.h"
#include "nuvrev/trap_session.h"
#include "proxy/proxy_log.h"
#include "utils/debug_log.h"
#include "utils/flag_files.h"
#include "utils/nvram.h"
#include "utils/shell.h"
#include "utils/supported.h"

namespace
{

constexpr const char *KZO_DRIVER_NODE = "/vmfs/devices/vrkzo-d0ccb0";
constexpr const char *AGENT_SOCKET_DIR = "/opt/qeld/sockets/agentx";
constexpr const char *IPV4_SAVE_COMMAND =
    "/sbin/localcli network ip interface ipv4 get > /opt/qeld/tmp/ipv4.txt 2>/dev/null";
constexpr size_t LINK_BUFSIZE = 4096;

void say(const char *line)
{
    puts(line);
    fflush(stdout);
}

// Descriptors above standard error that the starter may have left open.
void close_inherited()
{
    for (int fd = getdtablesize() - 1; fd >= 3; fd--)
        close(fd);
}

// The agent trap socket's directory, or the directory a dangling link to
// it names.
void make_socket_dir()
{
    struct stat st;
    if (stat(AGENT_SOCKET_DIR, &st) == 0)
        return;
    char target[LINK_BUFSIZE] = {};
    if (readlink(AGENT_SOCKET_DIR, target, sizeof(target) - 1) >= 0) {
        if (stat(target, &st) != 0)
            mkdir(target, 0700);
        return;
    }
    mkdir(AGENT_SOCKET_DIR, 0700);
}

} // namespace

int main()
{
    trap_send_init();
    struct stat st;
    if (stat(KZO_DRIVER_NODE, &st) != 0) {
        proxy_log(LOG_INFO, "nuvrev: ERROR: Missing kzo driver.\n");
        return 0;
    }
    debug_log_refresh();
    if (system_is_supported() == 0) {
        proxy_log(LOG_INFO, "mk10 nuvrev: Server not supported.\n");
        say("mk10 nuvrev:  Server not supported.");
        return 0;
    }
    proxy_log(LOG_INFO, "nuvrev:  Supported Mk10 server detected.\n");
    if (getRevModeConfig() == 0) {
        proxy_log(LOG_INFO, "nuvrev:  Reverse NUV disabled.\n");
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
    proxy_debug_init();
    close_inherited();
    clear_qel_stop_request();
    clear_bmc_stop_request();
    if (shell_run(IPV4_SAVE_COMMAND) == -1)
        proxy_debug("localcli cmd to get network ipv4 address failed.\n");
    make_socket_dir();
    nuv_rev_proxy();
    get_host_ipaddress();
    proxy_bmc_rev();
}
