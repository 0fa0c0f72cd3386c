/*
 * Prints the counters of both daemons as text, JSON or Prometheus metrics, once or at an interval.
 * stats_main checks the options, prints a first reading and, in a watch, keeps the latest reading
 * so that the text and JSON printers can get rates from entry_rate. A file that was read but is
 * not current still has its counters shown in text and JSON, marked as such; the Prometheus form
 * gives only nuv_daemon_up 0 for it.
 */
#include "tools/nuvctl/stats_cmd.h"

#include <cctype>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>

#include "tools/cmdline/cmdline.h"
#include "tools/json/json_text.h"
#include "tools/nuvctl/daemon_stats.h"
#include "tools/nuvctl/nuvctl.h"

namespace
{

const char STATS_USAGE[] =
    "usage: nuvctl stats [--json | --prometheus] [--watch SECONDS [--count N]]\n"
    "  every counter of nuvd and nuvrev, from their statistics files;\n"
    "  --watch: again every SECONDS, with the rates over the interval;\n"
    "  --count: that many reports, then stop (default: until interrupted)\n";

// This limit and the next are also written out in the messages of stats_main, so they have to
// change together.
constexpr unsigned long long WATCH_MAX_S = 86400;
constexpr unsigned long long COUNT_MAX = 1000000;

enum StatsFormat { STATS_TEXT, STATS_JSON, STATS_PROMETHEUS };

// The previous reading of a watch and the seconds since it.
struct Previous {
    // Not owned: the readings must outlive this struct and stay unchanged while a report is
    // printed from them.
    const std::vector<DaemonStats> *stats;
    double seconds;
};

// The rate of entry `i` of `s` over the interval since `prev`: false when
// there is none (no earlier reading of the same process).
bool entry_rate(const DaemonStats &s, size_t i, const Previous *prev, double &rate)
{
    if (prev == nullptr || prev->seconds <= 0)
        return false;
    for (const DaemonStats &p : *prev->stats) {
        if (strcmp(p.daemon, s.daemon) != 0)
            continue;
        // The pid alone is not enough, as it can be used again. A restarted daemon counts from the
        // beginning, so a difference across the restart would be no rate. An entry beyond the end
        // of the earlier list has nothing to compare with.
        if (!p.read || p.file.pid != s.file.pid || p.file.start_ticks != s.file.start_ticks ||
            p.file.started != s.file.started || i >= p.file.entries.size())
            return false;
        const StatsEntry &now = s.file.entries[i];
        const StatsEntry &then = p.file.entries[i];
        // Entries are paired by position, so name and label must agree as well. A gauge may go up
        // and down and gets no rate. A value below the earlier one is refused because the unsigned
        // subtraction would wrap round to a huge number.
        if (now.kind == STATS_GAUGE || now.name != then.name || now.label != then.label ||
            now.value < then.value)
            return false;
        // From 1500 to 1650 over 5 seconds gives 30 per second.
        rate = static_cast<double>(now.value - then.value) / prev->seconds;
        return true;
    }
    return false;
}

std::string local_time(int64_t t)
{
    time_t tt = static_cast<time_t>(t);
    tm parts{};
    char buf[64];
    // A time that cannot be converted or formatted is shown as its plain number of seconds.
    if (localtime_r(&tt, &parts) == nullptr ||
        strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &parts) == 0)
        return std::to_string(t);
    return buf;
}

void print_text(const std::vector<DaemonStats> &all, const Previous *prev, FILE *out)
{
    time_t now = time(nullptr);
    for (const DaemonStats &s : all) {
        // Without a reading there are no file fields to show, so one line with the reason stands
        // for the daemon and the loop goes on to the other.
        if (!s.read) {
            fprintf(out, "%s: no statistics: %s (%s)\n", s.daemon, s.why.c_str(), s.path.c_str());
            continue;
        }
        fprintf(out, "%s: pid %d, version %s, started %s (%s)%s%s\n", s.daemon, s.file.pid,
                s.file.version.c_str(), local_time(s.file.started).c_str(), s.path.c_str(),
                s.live ? "" : "; not current: ", s.live ? "" : s.why.c_str());
        // Worked out for each daemon by itself, so the columns of the two blocks need not line up.
        size_t width = 0;
        for (const StatsEntry &e : s.file.entries)
            width = std::max(width, stats_entry_key(e).size());
        for (size_t i = 0; i < s.file.entries.size(); i++) {
            const StatsEntry &e = s.file.entries[i];
            std::string rate;
            double r = 0;
            // The rate stays empty in a single report, in the first report of a watch and for
            // gauges.
            if (entry_rate(s, i, prev, r)) {
                char buf[32];
                snprintf(buf, sizeof(buf), "  %9.1f/s", r);
                rate = buf;
            }
            // A stamp of 0 would otherwise be shown as an age counted from 1970.
            std::string last = e.kind == STATS_GAUGE || e.stamp == 0 ? "" : stats_ago(e.stamp, now);
            fprintf(out, "  %-*s %10" PRIu64 "%s  %-11s %s\n", static_cast<int>(width),
                    stats_entry_key(e).c_str(), e.value, rate.c_str(), last.c_str(),
                    e.help.c_str());
        }
    }
}

// Members keyed by counter name: a number for an entry without a label, an
// object keyed by label for a family. `value` gives each entry's JSON value,
// empty to leave it out.
template <typename F> std::string json_by_name(const DaemonStats &s, F value)
{
    // `members` holds the output order and `families` collects the labelled values. Entries a = 3,
    // b{x} = 1 and b{y} = 2 become a: 3 and b: {x: 1, y: 2}, with b standing where its first entry
    // was.
    std::vector<std::pair<std::string, std::string>> members;
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> families;
    for (size_t i = 0; i < s.file.entries.size(); i++) {
        const StatsEntry &e = s.file.entries[i];
        std::string v = value(i);
        // Tested before the family is entered, so a family whose values are all left out does not
        // appear as an empty object.
        if (v.empty())
            continue;
        if (e.label_key.empty()) {
            members.emplace_back(e.name, v);
            continue;
        }
        // Must come before the families[...] below, which creates the key; in the other order the
        // placeholder would never be added and the family would be lost.
        if (families.find(e.name) == families.end())
            members.emplace_back(e.name, "");
        families[e.name].emplace_back(e.label, v);
    }
    for (auto &m : members) {
        // An empty value can only be a family's placeholder here, since empty values were skipped
        // above.
        if (m.second.empty())
            m.second = json_object(families[m.first]);
    }
    return json_object(members);
}

std::string json_daemon(const DaemonStats &s, const Previous *prev)
{
    std::vector<std::pair<std::string, std::string>> m = {
        {"file", json_quote(s.path)},
        {"current", s.live ? "true" : "false"},
    };
    if (!s.live)
        m.emplace_back("reason", json_quote(s.why));
    // A file that could not be read ends the object here, with the path, the state and, if not
    // current, the reason.
    if (!s.read)
        return json_object(m);
    m.emplace_back("pid", std::to_string(s.file.pid));
    m.emplace_back("version", json_quote(s.file.version));
    m.emplace_back("started", std::to_string(s.file.started));
    const std::vector<StatsEntry> &e = s.file.entries;
    // Holds gauges too; "last" and "rates" leave them out, so a name found here may be missing
    // there.
    m.emplace_back("counters",
                   json_by_name(s, [&](size_t i) { return std::to_string(e[i].value); }));
    m.emplace_back("last", json_by_name(s, [&](size_t i) {
                       return e[i].stamp == 0 || e[i].kind == STATS_GAUGE
                                  ? std::string()
                                  : std::to_string(e[i].stamp);
                   }));
    // The first report of a watch has no "rates" member; later ones have it even when no entry has
    // a rate.
    if (prev != nullptr) {
        m.emplace_back("rates", json_by_name(s, [&](size_t i) {
                           double r = 0;
                           if (!entry_rate(s, i, prev, r))
                               return std::string();
                           char buf[32];
                           snprintf(buf, sizeof(buf), "%.3f", r);
                           return std::string(buf);
                       }));
    }
    return json_object(m);
}

void print_json(const std::vector<DaemonStats> &all, const Previous *prev, FILE *out)
{
    std::vector<std::pair<std::string, std::string>> daemons;
    for (const DaemonStats &s : all)
        daemons.emplace_back(s.daemon, json_daemon(s, prev));
    // In a watch each report is a complete object of its own, not an element of one array, so a
    // reader can handle each as it arrives.
    fprintf(out, "%s\n", json_object(daemons).c_str());
}

// A metric or label name: letters, digits and '_' only.
std::string prom_name(const std::string &text)
{
    std::string n;
    // The cast is needed because isalnum is undefined for negative char values, which bytes above
    // 127 can be. "rx-bytes" becomes "rx_bytes".
    for (char c : text)
        n += isalnum(static_cast<unsigned char>(c)) || c == '_' ? c : '_';
    // A name may not start with a digit: "5xx" becomes "_5xx", and an empty text becomes "_".
    if (n.empty() || isdigit(static_cast<unsigned char>(n[0])))
        n = "_" + n;
    return n;
}

// Escapes a HELP text (\ and newline) or, with `quote`, a label value (\,
// newline and ").
std::string prom_escape(const std::string &text, bool quote)
{
    std::string r;
    for (char c : text) {
        if (c == '\\')
            r += "\\\\";
        else if (c == '\n')
            r += "\\n";
        else if (c == '"' && quote)
            r += "\\\"";
        else
            r += c;
    }
    return r;
}

// One metric family: its HELP and TYPE lines once, then its samples.
struct PromFamily {
    std::string name;
    std::string help;
    // Points at a string literal in every call here; the family does not own it.
    const char *type;
    std::vector<std::string> samples;
};

// Gathers samples by metric name, because the format wants all lines of one metric together under
// one header, while the callers go daemon by daemon. Help and type are those of the first call for
// a name; later calls only add a sample.
void prom_add(std::vector<PromFamily> &families, const std::string &name, const std::string &help,
              const char *type, const std::string &labels, const std::string &value)
{
    PromFamily *f = nullptr;
    for (PromFamily &x : families) {
        if (x.name == name)
            f = &x;
    }
    if (f == nullptr) {
        families.push_back(PromFamily{name, help, type, {}});
        // Taken after the push_back, which may move the elements; the pointer is not kept beyond
        // this call.
        f = &families.back();
    }
    f->samples.push_back(name + "{" + labels + "} " + value);
}

void print_prometheus(const std::vector<DaemonStats> &all, FILE *out)
{
    std::vector<PromFamily> families;
    for (const DaemonStats &s : all) {
        std::string daemon = "daemon=\"" + prom_escape(s.daemon, true) + "\"";
        // Written for each daemon, running or not, so that one that is down shows as 0 and does
        // not just vanish from the metrics.
        prom_add(families, "nuv_daemon_up",
                 "1 when the daemon's statistics file is current (its process runs)", "gauge",
                 daemon, s.live ? "1" : "0");
        if (!s.live)
            continue;
        prom_add(families, "nuv_daemon_start_time_seconds",
                 "start time of the daemon's main process, seconds since 1970", "gauge", daemon,
                 std::to_string(s.file.started));
    }
    // The first pass adds the values, the second the times of the last count. As families are
    // printed in the order they were first added, all value metrics come before the time metrics.
    for (int stamps = 0; stamps < 2; stamps++) {
        for (const DaemonStats &s : all) {
            if (!s.live)
                continue;
            std::string daemon = "daemon=\"" + prom_escape(s.daemon, true) + "\"";
            for (const StatsEntry &e : s.file.entries) {
                std::string labels = daemon;
                if (!e.label_key.empty())
                    labels +=
                        "," + prom_name(e.label_key) + "=\"" + prom_escape(e.label, true) + "\"";
                // A counter "requests" gives nuv_requests_total and, once it has a stamp,
                // nuv_requests_last_timestamp_seconds; a gauge of that name gives only
                // nuv_requests.
                std::string base = "nuv_" + prom_name(e.name);
                if (stamps == 0 && e.kind == STATS_GAUGE)
                    prom_add(families, base, prom_escape(e.help, false), "gauge", labels,
                             std::to_string(e.value));
                else if (stamps == 0)
                    prom_add(families, base + "_total", prom_escape(e.help, false), "counter",
                             labels, std::to_string(e.value));
                else if (e.kind != STATS_GAUGE && e.stamp != 0)
                    prom_add(families, base + "_last_timestamp_seconds",
                             "time of the last count: " + prom_escape(e.help, false), "gauge",
                             labels, std::to_string(e.stamp));
            }
        }
    }
    for (const PromFamily &f : families) {
        fprintf(out, "# HELP %s %s\n# TYPE %s %s\n", f.name.c_str(), f.help.c_str(), f.name.c_str(),
                f.type);
        for (const std::string &line : f.samples)
            fprintf(out, "%s\n", line.c_str());
    }
}

void print_stats(StatsFormat format, const std::vector<DaemonStats> &all, const Previous *prev)
{
    if (format == STATS_JSON)
        print_json(all, prev, stdout);
    else if (format == STATS_PROMETHEUS)
        print_prometheus(all, stdout);
    else
        print_text(all, prev, stdout);
    // Output to a pipe or file is buffered in full, so without the flush a watch would hold its
    // reports back while it sleeps.
    fflush(stdout);
}

bool any_read(const std::vector<DaemonStats> &all)
{
    for (const DaemonStats &s : all) {
        if (s.read)
            return true;
    }
    return false;
}

} // namespace

int stats_main(int argc, char **argv)
{
    static const option stats_options[] = {
        {"json", no_argument, nullptr, 'j'},        {"prometheus", no_argument, nullptr, 'p'},
        {"watch", required_argument, nullptr, 'w'}, {"count", required_argument, nullptr, 'c'},
        {"help", no_argument, nullptr, 'h'},        {nullptr, 0, nullptr, 0},
    };
    StatsFormat format = STATS_TEXT;
    unsigned long long watch = 0;
    unsigned long long count = 0;
    std::vector<char *> words;
    cmdline_options_first(argc, argv, words, "+:h", stats_options);
    int c;
    while ((c = getopt_long(argc, argv, "+:h", stats_options, nullptr)) != -1) {
        switch (c) {
        case 'j':
        case 'p':
            if (format != STATS_TEXT)
                return cmdline_usage_error("nuvctl", "stats: --json and --prometheus exclude "
                                                     "each other");
            format = c == 'j' ? STATS_JSON : STATS_PROMETHEUS;
            break;
        case 'w':
            // 0 is refused because `watch` and `count` use it to mean "not given".
            if (!cmdline_number(optarg, WATCH_MAX_S, watch) || watch == 0)
                return cmdline_usage_error("nuvctl", "stats: --watch takes 1 to 86400 seconds");
            break;
        case 'c':
            if (!cmdline_number(optarg, COUNT_MAX, count) || count == 0)
                return cmdline_usage_error("nuvctl", "stats: --count takes 1 to 1000000");
            break;
        case 'h':
            fputs(STATS_USAGE, stdout);
            return 0;
        default:
            return cmdline_option_error("nuvctl", c, argv, stats_options);
        }
    }
    if (optind < argc)
        return cmdline_usage_error("nuvctl", "stats takes no operands");
    // Checked after all options are read, so that --count may stand before --watch.
    if (count != 0 && watch == 0)
        return cmdline_usage_error("nuvctl", "stats: --count needs --watch");
    if (watch != 0 && format == STATS_PROMETHEUS)
        return cmdline_usage_error("nuvctl", "stats: --watch does not go with --prometheus (a "
                                             "scraper reads the counters themselves)");
    std::vector<DaemonStats> prev = daemon_stats_both();
    print_stats(format, prev, nullptr);
    // Only a single report fails for want of a file; a watch goes on, as a daemon may start later.
    if (!any_read(prev) && watch == 0)
        return nuvctl_fail("stats: no statistics file could be read");
    using Clock = std::chrono::steady_clock;
    Clock::time_point then = Clock::now();
    // One report is already out, so n starts at 1: --count 3 runs the loop twice, and a count of 0
    // runs it until interrupted.
    for (unsigned long long n = 1; watch != 0 && (count == 0 || n < count); n++) {
        // Counted from the last reading, so the time spent printing is part of the interval and
        // not added to it. The steady clock keeps changes of the system time out of both the
        // waiting and the rates.
        std::this_thread::sleep_until(then + std::chrono::seconds(watch));
        Clock::time_point now = Clock::now();
        std::vector<DaemonStats> cur = daemon_stats_both();
        // Uses the measured time, not `watch`, so a late wake-up does not distort the rates. It
        // points at `prev`, which may therefore be replaced only after the report is printed.
        Previous p{&prev, std::chrono::duration<double>(now - then).count()};
        if (format == STATS_TEXT)
            fputc('\n', stdout);
        print_stats(format, cur, &p);
        prev = cur;
        then = now;
    }
    return 0;
}
