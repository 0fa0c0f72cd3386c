/*
 * Holds the daemon at its start until the BMC has given the reverse-mode setting, and keeps it
 * idle when it is not to run. Both waits are sleep loops that look for the same marker file, and
 * finding the file also removes it, so one marker ends one wait. Failed reads become a cause text
 * that serves both the log line and the test for a changed cause.
 */
#include "nuvrev/mode_control.h"

#include <cstring>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "nuvrev/nuvrev_stats.h"
#include "platform/clock.h"
#include "proxy/proxy_log.h"
#include "proxy/startup.h"
#include "utils/flag_files.h"
#include "utils/nvram.h"

namespace
{

// What a read that failed is called in the log and counted as.
void setting_failure(const RevModeSetting &r, char *cause, size_t size)
{
    switch (r.read) {
    case REV_MODE_NO_CHANNEL:
        stats_count(stat_setting_reads_failed_no_channel);
        snprintf(cause, size, "no free BMC channel");
        break;
    case REV_MODE_EXCHANGE_FAILED:
        stats_count(stat_setting_reads_failed_exchange);
        snprintf(cause, size, "the NVRAM exchange with the BMC failed");
        break;
    case REV_MODE_BMC_STATUS:
        stats_count(stat_setting_reads_failed_bmc_status);
        snprintf(cause, size, "the BMC answered with status 0x%02x", r.status);
        break;
    case REV_MODE_ANSWERED:
        break;
    }
}

} // namespace

int read_reverse_setting(int *value)
{
    RevModeSetting r = readRevModeConfig();
    int failures = 0;
    unsigned pause_s = SETTING_RETRY_FIRST_S;
    // Holds the cause logged last. It starts empty, which no failure text equals, so the first
    // failure is logged.
    char said[96] = "";
    while (r.read != REV_MODE_ANSWERED) {
        // The failures are counted where nuvctl sees them, from the first.
        if (failures++ == 0)
            nuvrev_stats_open();
        char cause[sizeof said];
        setting_failure(r, cause, sizeof cause);
        // The whole text is compared, so a BMC status that changes from 0xc1 to 0xd4 is logged
        // again, while a repeated one is only counted.
        if (strcmp(cause, said) != 0) {
            startup_report(LOG_ERR,
                           "nuvrev: Reverse NUV setting not read: %s. Retrying until the BMC "
                           "answers.\n",
                           cause);
            snprintf(said, sizeof said, "%s", cause);
        }
        // Looked for after a failed read only: a marker made during the pause stays on disk if the
        // next read is answered.
        if (consume_restart_marker() == 1)
            return 1;
        clock_sleep(pause_s);
        // The pauses run 5, 10, 20, 40 and then 60 seconds, since 80 is cut to the maximum.
        pause_s = std::min(2 * pause_s, SETTING_RETRY_MAX_S);
        r = readRevModeConfig();
    }
    if (failures > 0)
        startup_report(LOG_INFO, "nuvrev: Reverse NUV setting read after %d failed reads.\n",
                       failures);
    *value = r.value;
    return 0;
}

int consume_restart_marker()
{
    struct stat st;
    if (stat(NUVREV_RESTART_FILE, &st) != 0)
        return 0;
    proxy_log(LOG_INFO, "nuvrev: Detected NUVREV enable/disable. Restarting nuvrev ....\n");
    // Left in place, the marker would end the next instance's idle wait at once.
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
    // WNOHANG gives 0 while the remaining children still run and -1 when there are none; both end
    // the loop.
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}
