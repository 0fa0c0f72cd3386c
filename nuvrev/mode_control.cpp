/*
 * Lets an idle daemon sleep until the restart marker appears, and clears away ended children
 * without blocking.
 */
#include "nuvrev/mode_control.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "platform/clock.h"
#include "proxy/proxy_log.h"
#include "utils/flag_files.h"

int consume_restart_marker()
{
    struct stat st;
    if (stat(NUVREV_RESTART_FILE, &st) != 0)
        return 0;
    proxy_log(LOG_INFO, "nuvrev: Detected NUVREV enable/disable. Restarting nuvrev ....\n");
    unlink(NUVREV_RESTART_FILE);
    return 1;
}

int wait_for_restart_marker()
{
    int found = consume_restart_marker();
    while (found == 0) {
        clock_sleep(RESTART_CHECK_S);
        found = consume_restart_marker();
    }
    return found;
}

void reap_children()
{
    // waitpid() returns 0 while the remaining children still run and -1 when there are none;
    // either ends the loop.
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}
