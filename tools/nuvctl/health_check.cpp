#include "tools/nuvctl/health_check.h"

#include <algorithm>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/clock.h"
#include "proxy/shutdown_record.h"
#include "proxy/shutdown_timer.h"
#include "proxy/snmp_config.h"
#include "proxy/startup.h"
#include "tools/nuvctl/config_check.h"
#include "tools/nuvctl/health_perfdata.h"
#include "tools/nuvctl/nvram_cmd.h"
#include "tools/nuvctl/procs.h"
#include "tools/nuvctl/status.h"
#include "tools/nuvctl/text_escape.h"
#include "utils/daemon_files.h"
#include "utils/nvram.h"
#include "utils/supported.h"

namespace
{

// One finding of the check.
struct HealthNote {
    // One of the CHECK_ codes, which also index the tables of check_rank() and check_word().
    int code;
    std::string text;
};

// How bad a code is: OK, UNKNOWN, WARNING, CRITICAL.
int health_rank(int code)
{
    static const int rank[] = {0, 2, 3, 1};
    return code >= 0 && code <= HEALTH_UNKNOWN ? rank[code] : 0;
}

const char *health_word(int code)
{
    static const char *const words[] = {"OK", "WARNING", "CRITICAL", "UNKNOWN"};
    return code >= 0 && code <= HEALTH_UNKNOWN ? words[code] : "UNKNOWN";
}

// The one line: the status, the findings (with nothing in them that a
// terminal obeys, and no '|', which would begin the performance data),
// then '|' and the performance data.
int health_print(int code, const std::string &text, const std::string &perf)
{
    std::string line = "NUV " + std::string(health_word(code)) + " - " + text_escape(text, "|");
    if (!perf.empty())
        line += " | " + perf;
    printf("%s\n", line.c_str());
    return code;
}

// The generation the supported check's cache file names, when root owns
// it (the check trusts no other); -1 when it names none.
int cached_generation()
{
    struct stat st {
    };
    if (stat(KZO_STATUS_FILE, &st) != 0 || st.st_uid != 0)
        return -1;
    int generation = 0;
    std::string line = supported_cache_line();
    return supported_cache_generation(line.c_str(), &generation) != 0 ? generation : -1;
}

// The running state of a daemon that should run, with its failures.
void health_running(const DaemonStats &s, time_t now, unsigned window_s,
                    std::vector<HealthNote> &notes)
{
    std::vector<std::string> failures = health_recent_failures(s, now, window_s);
    std::string pid = std::string(s.daemon) + " running (pid " + std::to_string(s.file.pid) + ")";
    if (failures.empty()) {
        notes.push_back({HEALTH_OK, pid});
        return;
    }
    std::string text = std::string(s.daemon) + ": ";
    for (size_t i = 0; i < failures.size(); i++)
        text += (i ? ", " : "") + failures[i];
    notes.push_back({HEALTH_WARNING, text});
}

// A daemon that should run but has no current statistics file. A file
// whose process has ended says that the main process is gone, whatever
// else of it is left (connection children, timers); without a file, the
// daemon's processes tell only that it runs, not how.
void health_absent(const DaemonStats &s, size_t processes_if_running,
                   std::vector<HealthNote> &notes)
{
    std::string name = s.daemon;
    std::vector<DaemonProcess> procs = procs_find(s.daemon);
    if (!s.read && !procs.empty() && procs.size() >= processes_if_running) {
        notes.push_back({HEALTH_UNKNOWN, name + " runs (pid " + procs_text(procs) +
                                             ") without current statistics: " + s.why});
        return;
    }
    notes.push_back({HEALTH_CRITICAL, name + " not running (" + s.path + ": " + s.why + ")"});
}

void health_nuvd(const DaemonStats &s, time_t now, unsigned window_s,
                 std::vector<HealthNote> &notes)
{
    int generation = cached_generation();
    if (generation >= 0 && generation != KZO_SUPPORTED_GENERATION) {
        notes.push_back({HEALTH_OK, "nuvd not to run: the BMC is of generation " +
                                        std::to_string(generation) + " (" + KZO_STATUS_FILE + ")"});
        return;
    }
    struct stat flag {
    };
    bool gave_up = lstat(NUVD_GIVE_UP_FILE, &flag) == 0 &&
                   (!s.live || static_cast<int64_t>(flag.st_mtime) >= s.file.started);
    if (gave_up) {
        notes.push_back({HEALTH_WARNING, std::string("nuvd gave up on the BMC after failed "
                                                     "greetings (") +
                                             NUVD_GIVE_UP_FILE +
                                             "): reset the BMC, then restart nuvd"});
        return;
    }
    if (s.live)
        health_running(s, now, window_s, notes);
    else
        health_absent(s, 1, notes);
}

void health_nuvrev(const DaemonStats &s, time_t now, unsigned window_s,
                   std::vector<HealthNote> &notes)
{
    uint8_t status = 0;
    std::vector<uint8_t> value;
    std::string err;
    if (nvram_read(EV_REV_MODE, 1, status, value, err) == 0 && status != 0 &&
        status != NVRAM_STATUS_NOT_FOUND) {
        char buf[64];
        snprintf(buf, sizeof(buf), "the BMC answered with status 0x%02x", status);
        err = buf;
    }
    if (!err.empty()) {
        // A read that fails is a failure of its own (nuvrev retries it until
        // the BMC answers), and its counters tell whether nuvrev meets it too.
        std::string text = std::string("the reverse-mode setting cannot be read: ") + err;
        std::vector<std::string> failures = health_recent_failures(s, now, window_s);
        for (const std::string &f : failures)
            text += ", nuvrev: " + f;
        notes.push_back({HEALTH_WARNING, text});
        return;
    }
    bool on = status == 0 && value.size() == 1 && value[0] != 0;
    std::vector<SnmpConfigNote> config_notes;
    bool snmp = config_check_read(SNMP_CONFIG_FILE, config_notes) != 0;
    if (on && snmp) {
        // Running, it is the main process and its listener.
        if (s.live)
            health_running(s, now, window_s, notes);
        else
            health_absent(s, 2, notes);
        return;
    }
    std::string why = !on ? "the reverse mode is off" : "host SNMP is disabled";
    if (s.live) {
        health_running(s, now, window_s, notes);
        notes.back().text += " though " + why;
    } else {
        notes.push_back({HEALTH_OK, "nuvrev not to run: " + why});
    }
}

// A shutdown order of the record past its deadline with no command run (the
// timers' lock held by a stopped process, no timer): a warning for as long
// as it is overdue, whatever the counters' window.
void health_shutdown(std::vector<HealthNote> &notes)
{
    ShutdownRecord r;
    std::string why;
    if (shutdown_record_read(r, why) != 0) {
        notes.push_back({HEALTH_WARNING, "the shutdown record cannot be read: " + why});
        return;
    }
    long long now = clock_monotonic_us();
    if (r.orders.empty() || !shutdown_order_overdue(r.orders.front(), now))
        return;
    const ShutdownOrder &o = r.orders.front();
    notes.push_back({HEALTH_WARNING,
                     std::string("shutdown order (") +
                         ((o.action & SHUTDOWN_ACTION_REBOOT) ? "reboot" : "poweroff") +
                         ") due to " + o.reason + " overdue by " +
                         std::to_string((now - o.due_us) / 1000000) + " s: no command has run"});
}

} // namespace

std::vector<std::string> health_recent_failures(const DaemonStats &s, time_t now, unsigned window_s)
{
    std::vector<std::string> found;
    for (const StatsEntry &e : s.file.entries) {
        if (e.kind != STATS_FAILURES || e.value == 0 || e.stamp == 0)
            continue;
        if (static_cast<long long>(e.stamp) + window_s < static_cast<long long>(now))
            continue;
        found.push_back(stats_entry_key(e) + " " + std::to_string(e.value) + " (last " +
                        stats_ago(e.stamp, now) + ")");
    }
    return found;
}

int health_check(unsigned window_minutes)
{
    unsigned window_s = window_minutes * 60;
    time_t now = time(nullptr);
    std::vector<DaemonStats> stats = daemon_stats_both();
    std::vector<HealthNote> notes;
    if (geteuid() != 0) {
        notes.push_back({HEALTH_UNKNOWN, "must run as root (the BMC's setting is read over a "
                                         "channel of its own)"});
    } else if (!startup_driver_present()) {
        notes.push_back({HEALTH_UNKNOWN, std::string("no channel driver (") + KZO_DRIVER_NODE +
                                             "): neither daemon can run"});
    } else {
        health_nuvd(stats[0], now, window_s, notes);
        health_nuvrev(stats[1], now, window_s, notes);
        health_shutdown(notes);
    }
    std::stable_sort(notes.begin(), notes.end(), [](const HealthNote &a, const HealthNote &b) {
        return health_rank(a.code) > health_rank(b.code);
    });
    std::string text;
    for (const HealthNote &n : notes)
        text += (text.empty() ? "" : "; ") + n.text;
    if (notes.front().code == HEALTH_OK)
        text += "; no failure in the last " + std::to_string(window_minutes) + " min";
    return health_print(notes.front().code, text, health_perfdata(stats));
}
