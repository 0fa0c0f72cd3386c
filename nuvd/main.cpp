// nuvd, the forward proxy daemon: carries AgentX traffic between the host's
// management agent and the AgentX master inside the BMC.
//
// Startup answers --help and --version, checks that the channel driver is
// there and the BMC is of the supported generation, reads the debug
// switches, drops inherited descriptors, makes sure it is the only nuvd,
// makes sure the socket directory exists and then hands over to the
// supervisor, which ends the process itself.
#include <cstdio>
#include <cstdlib>
#include <syslog.h>

#include "nuv_version.h"
#include "nuvd/nuvd_stats.h"
#include "nuvd/supervisor.h"
#include "proxy/proxy_log.h"
#include "proxy/startup.h"
#include "utils/run_files.h"
#include "utils/supported.h"

namespace
{

const char NUVD_USAGE[] =
    "usage: nuvd\n"
    "The forward AgentX proxy between the host's management agent and the BMC.\n"
    "It takes no arguments: --help and --version are answered, any other argument\n"
    "is named in the system log and ignored.\n";

} // namespace

int main(int argc, char **argv)
{
    if (startup_arguments("nuvd", NUVD_USAGE, argc, argv))
        exit(0);
    if (!startup_driver_present()) {
        startup_report(LOG_INFO, "nuvd: ERROR: Missing kzo driver.\n");
        exit(0);
    }
    if (system_is_supported() == 0) {
        proxy_log(LOG_INFO, "mk10 nuvd: Server not supported.\n");
        printf("mk10 nuvd:  Server not supported.\n");
        exit(0);
    }
    proxy_log(LOG_INFO, "nuvd:  Supported Mk10 server detected.\n");
    proxy_debug_init();
    startup_close_inherited();
    // Before the socket is replaced: a second nuvd must leave the first
    // one's socket alone.
    if (startup_single_instance("nuvd", NUVD_PID_FILE) != 0)
        exit(1);
    proxy_debug("nuvd version %s\n", NUV_VERSION);
    proxy_debug("nuvd Top of main\n");
    startup_make_socket_dir();
    nuvd_stats_open();
    nuvd_forward();
}
