#include "tools/nuvctl/reverse.h"

#include "proxy/startup.h"
#include "tools/cmdline/cmdline.h"
#include "tools/nuvctl/daemon_stats.h"
#include "tools/nuvctl/nuvctl.h"
#include "tools/nuvctl/nuvrev_state.h"
#include "tools/nuvctl/procs.h"
#include "tools/nuvctl/state_files.h"
#include "utils/flag_files.h"
#include "utils/nvram.h"
#include "utils/run_files.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace
{

const char REVERSE_USAGE[] =
    "usage: nuvctl reverse [--wait SECONDS] on|off\n"
    "Writes the reverse-mode setting (RZHVM6) in the BMC and asks nuvrev to follow:\n"
    "off also requests the stop of both its sides, on leaves the restart marker\n"
    "for an idle nuvrev. Then watches for SECONDS (default 5) what nuvrev did.\n";

// Waits until none of `paths` exists or `seconds` have passed.
void watch_until_taken(const std::vector<const char *> &paths, int seconds)
{
    nuvctl_watch(
        [&] {
            // One file left is enough to keep the watch going; it ends early only when a single
            // pass finds none of them.
            for (const char *p : paths) {
                if (flag_exists(p))
                    return false;
            }
            return true;
        },
        seconds);
}

// The pids of `before` that are gone now.
std::string ended(const std::vector<DaemonProcess> &before, const std::vector<DaemonProcess> &now)
{
    // Compares pids only: with 12, 15 and 16 before and 12 and 20 now, the result is "15 16". The
    // new 20 is not mentioned here, but shows in the "now" list of report_processes.
    std::string s;
    for (const DaemonProcess &b : before) {
        bool alive = false;
        for (const DaemonProcess &n : now)
            alive = alive || n.pid == b.pid;
        if (!alive)
            s += (s.empty() ? "" : " ") + std::to_string(b.pid);
    }
    return s;
}

void report_processes(const std::vector<DaemonProcess> &before)
{
    std::vector<DaemonProcess> now = procs_find("nuvrev");
    std::string gone = ended(before, now);
    printf("nuvrev processes   before: %s; now: %s%s%s\n",
           before.empty() ? "none" : procs_text(before).c_str(),
           now.empty() ? "none" : procs_text(now).c_str(),
           gone.empty() ? "" : "; ended: ", gone.c_str());
}

int reverse_off(int wait_s)
{
    std::vector<DaemonProcess> before = procs_find("nuvrev");
    // The setting goes first: nuvrev reads it at its start, so one started again after the stop
    // finds the mode off. If this write fails, no stop is requested and the daemon goes on as it
    // was.
    if (setRevModeConfig(0) != 0)
        return nuvctl_fail("reverse off: the setting could not be written to the BMC");
    printf("reverse mode       off: RZHVM6 = 00 written to the BMC\n");
    // Agent side first, as the library's request_stop_both() has it, but
    // without following a link at either path.
    for (const char *request : {NUVREV_QEL_STOP_FILE, NUVREV_BMC_STOP_FILE}) {
        std::string err;
        // Ends at the first file that cannot be written; the setting and a request written before
        // it stay in place.
        if (state_file_write(request, "", err) != 0)
            return nuvctl_fail("reverse off: %s: %s", request, err.c_str());
    }
    printf("stop requested     %s, %s\n", NUVREV_QEL_STOP_FILE, NUVREV_BMC_STOP_FILE);
    watch_until_taken({NUVREV_QEL_STOP_FILE, NUVREV_BMC_STOP_FILE}, wait_s);
    // Both are asked afresh after the watch and reported apart, since one side may have taken its
    // request while the other has not.
    bool bmc_taken = !bmc_stop_requested();
    bool qel_taken = !qel_stop_requested();
    printf("trap session       %s\n", bmc_taken
                                          ? "took its stop request (farewell to the BMC, then exit)"
                                          : "stop request still pending");
    printf("agent listener     %s\n",
           qel_taken ? "took its stop request (exit)"
                     : "stop request still pending (seen only while an agent is connected)");
    if (before.empty())
        printf("nuvrev             was not running; its next start clears the requests\n");
    report_processes(before);
    return 0;
}

// An idle nuvrev (one that found the mode off) is one process; a running
// one has its agent listener as a child.
bool nuvrev_idle(const std::vector<DaemonProcess> &procs)
{
    // No process at all does not count as idle, because nobody would be there to take a restart
    // marker.
    if (procs.empty())
        return false;
    // A list such as "12 (children 15)" is not idle: 15 has its parent in the same program, so its
    // `first` is false.
    for (const DaemonProcess &p : procs) {
        if (!p.first)
            return false;
    }
    return true;
}

int reverse_on(int wait_s)
{
    std::vector<DaemonProcess> before = procs_find("nuvrev");
    // The agent trap listener of an earlier run, still waiting for an agent
    // to take its stop request, is no idle nuvrev to wake.
    NuvrevState state = nuvrev_state(daemon_stats_read("nuvrev", NUVREV_STATS_FILE), before);
    if (setRevModeConfig(1) != 0)
        return nuvctl_fail("reverse on: the setting could not be written to the BMC");
    printf("reverse mode       on: RZHVM6 = 01 written to the BMC\n");
    if (before.empty() || state == NUVREV_NOT_RUNNING) {
        printf("nuvrev             not running; it reads the setting when it starts\n");
        if (!before.empty())
            printf("agent listener     pid %s, of its last run\n", procs_text(before).c_str());
        return 0;
    }
    if (!nuvrev_idle(before)) {
        printf("nuvrev             already runs the reverse mode (pid %s)\n",
               procs_text(before).c_str());
        return 0;
    }
    std::string err;
    if (state_file_write(NUVREV_RESTART_FILE, "", err) != 0)
        return nuvctl_fail("reverse on: %s: %s", NUVREV_RESTART_FILE, err.c_str());
    printf("restart requested  %s\n", NUVREV_RESTART_FILE);
    watch_until_taken({NUVREV_RESTART_FILE}, wait_s);
    if (!flag_exists(NUVREV_RESTART_FILE))
        printf("nuvrev             took the restart marker and exited; started again, it reads "
               "the setting\n");
    else
        printf("nuvrev             restart marker still pending (an idle nuvrev looks every "
               "%u s)\n",
               RESTART_CHECK_S);
    report_processes(before);
    return 0;
}

} // namespace

int reverse_main(int argc, char **argv)
{
    static const option reverse_options[] = {
        {"wait", required_argument, nullptr, 'w'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    int wait_s = REVERSE_WAIT_DEFAULT_S;
    std::vector<char *> words;
    cmdline_options_first(argc, argv, words, "+:h", reverse_options);
    int c;
    while ((c = getopt_long(argc, argv, "+:h", reverse_options, nullptr)) != -1) {
        switch (c) {
        case 'w': {
            unsigned long long v = 0;
            if (!cmdline_number(optarg, NUVCTL_WAIT_MAX_S, v))
                return cmdline_usage_error("nuvctl", "--wait takes 0..3600 seconds");
            wait_s = static_cast<int>(v);
            break;
        }
        case 'h':
            fputs(REVERSE_USAGE, stdout);
            return 0;
        default:
            return nuvctl_option_error(c, argv, reverse_options);
        }
    }
    if (argc - optind != 1 || (strcmp(argv[optind], "on") != 0 && strcmp(argv[optind], "off") != 0))
        return cmdline_usage_error("nuvctl", "reverse needs on or off (see nuvctl reverse --help)");
    if (geteuid() != 0)
        return nuvctl_fail("reverse: must run as root (it opens a BMC channel and writes "
                           "nuvrev's flag files)");
    if (!startup_driver_present())
        return nuvctl_fail("reverse: the BMC channel driver is missing (%s)", KZO_DRIVER_NODE);
    return strcmp(argv[optind], "on") == 0 ? reverse_on(wait_s) : reverse_off(wait_s);
}
