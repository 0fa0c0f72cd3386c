/*
 * Takes one reading of a daemon's statistics file and answers later questions from that copy, by a
 * pass over its entries with no further file access. A failed read leaves both flags false and the
 * reason in `why`. The lookups do not test the flags, so a caller that needs current counts checks
 * `live` first.
 */
#include "tools/nuvctl/daemon_stats.h"

#include <algorithm>

#include "utils/run_files.h"

DaemonStats daemon_stats_read(const char *daemon, const char *file_name)
{
    DaemonStats s;
    s.daemon = daemon;
    s.path = run_file_path(file_name);
    std::string err;
    if (stats_read(s.path, &s.file, err) != 0) {
        s.why = err;
        return s;
    }
    s.read = true;
    s.live = stats_live(s.file, s.why);
    return s;
}

std::vector<DaemonStats> daemon_stats_both()
{
    return {daemon_stats_read("nuvd", NUVD_STATS_FILE),
            daemon_stats_read("nuvrev", NUVREV_STATS_FILE)};
}

std::string stats_entry_key(const StatsEntry &e)
{
    // The key decides, not the label: a member whose label is empty still shows as "name[]".
    return e.label_key.empty() ? e.name : e.name + "[" + e.label + "]";
}

uint64_t daemon_stats_sum(const DaemonStats &s, const StatsName &n)
{
    uint64_t sum = 0;
    for (const StatsEntry &e : s.file.entries) {
        if (e.name == n.name)
            sum += e.value;
    }
    return sum;
}

uint64_t daemon_stats_last(const DaemonStats &s, const StatsName &n)
{
    uint64_t last = 0;
    for (const StatsEntry &e : s.file.entries) {
        if (e.name == n.name)
            last = std::max(last, e.stamp);
    }
    return last;
}

uint64_t daemon_stats_member(const DaemonStats &s, const StatsName &family,
                             const std::string &label)
{
    for (const StatsEntry &e : s.file.entries) {
        // An empty `label` matches only an entry without a label key, never a member whose label
        // is empty; the first match wins.
        if (e.name == family.name && (label.empty() ? e.label_key.empty() : e.label == label))
            return e.value;
    }
    return 0;
}

uint64_t daemon_stats_value(const DaemonStats &s, const StatsName &n)
{
    return daemon_stats_member(s, n, n.label);
}

std::string stats_ago(uint64_t stamp, time_t now)
{
    if (stamp == 0)
        return "never";
    long long d = static_cast<long long>(now) - static_cast<long long>(stamp);
    // A stamp ahead of `now`, as after the clock was set back, reads as "0 s ago".
    if (d < 0)
        d = 0;
    static const struct {
        long long seconds;
        const char *unit;
    } units[] = {{86400, "d"}, {3600, "h"}, {60, "min"}, {1, "s"}};
    for (const auto &u : units) {
        // The largest unit that fits, rounded down: 7199 s gives "1 h ago". The second test lets 0
        // s through.
        if (d >= u.seconds || u.seconds == 1)
            return std::to_string(d / u.seconds) + " " + u.unit + " ago";
    }
    return "";
}

std::string stats_time_text(int64_t t, const char *format)
{
    time_t tt = static_cast<time_t>(t);
    tm parts{};
    char buf[64];
    if (localtime_r(&tt, &parts) == nullptr || strftime(buf, sizeof(buf), format, &parts) == 0)
        return std::to_string(t);
    return buf;
}

bool daemon_stats_same_run(const DaemonStats &a, const DaemonStats &b)
{
    // A pid can be reused, hence the start times too.
    return a.read && b.read && a.file.pid == b.file.pid &&
           a.file.start_ticks == b.file.start_ticks && a.file.started == b.file.started;
}
