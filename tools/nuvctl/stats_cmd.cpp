#include "tools/nuvctl/stats_cmd.h"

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
#include "tools/nuvctl/stats_prometheus.h"
#include "tools/nuvctl/stats_watch.h"
#include "tools/nuvctl/text_escape.h"

namespace
{

const char STATS_USAGE[] =
    "usage: nuvctl stats [--changed | --json | --prometheus]\n"
    "       nuvctl stats --watch SECONDS [--count N] [--all | --json]\n"
    "  every counter of nuvd and nuvrev, from their statistics files;\n"
    "  --changed: only those of the running daemons that counted since their start;\n"
    "  --watch: again every SECONDS: on a terminal one screen redrawn in place\n"
    "  with the rates since the last look and what moved (--all: every counter),\n"
    "  elsewhere one line per counter that changed; --json: one object a look;\n"
    "  --count: that many looks, then stop (default: until interrupted)\n";

// This limit and the next are also written out in the messages of stats_main, so they have to
// change together.
constexpr unsigned long long WATCH_MAX_S = 86400;
constexpr unsigned long long COUNT_MAX = 1000000;

enum StatsFormat { STATS_TEXT, STATS_JSON, STATS_PROMETHEUS };

// What the command line asks for.
struct StatsOptions {
    StatsFormat format = STATS_TEXT;
    bool changed = false;
    bool all = false;
    unsigned long long watch = 0;
    unsigned long long count = 0;
};

void print_text(const std::vector<DaemonStats> &all, bool changed, FILE *out)
{
    time_t now = time(nullptr);
    for (const DaemonStats &s : all) {
        if (!s.read) {
            fprintf(out, "%s: no statistics: %s (%s)\n", s.daemon, s.why.c_str(), s.path.c_str());
            continue;
        }
        fprintf(out, "%s: pid %d, version %s, started %s (%s)%s%s%s\n", s.daemon, s.file.pid,
                text_escape(s.file.version).c_str(),
                stats_time_text(s.file.started, "%Y-%m-%d %H:%M:%S").c_str(), s.path.c_str(),
                s.live ? "" : "; not current: ", s.live ? "" : s.why.c_str(),
                s.live || !changed ? "" : " (its counts: nuvctl stats)");
        // What moves is in the files of the daemons that run.
        if (changed && !s.live)
            continue;
        std::vector<std::string> keys;
        size_t width = 0;
        for (const StatsEntry &e : s.file.entries) {
            keys.push_back(text_escape(stats_entry_key(e)));
            width = std::max(width, text_columns(keys.back()));
        }
        size_t left_out = 0;
        for (size_t i = 0; i < s.file.entries.size(); i++) {
            const StatsEntry &e = s.file.entries[i];
            if (changed && e.value == 0) {
                left_out++;
                continue;
            }
            std::string last = e.kind == STATS_GAUGE || e.stamp == 0 ? "" : stats_ago(e.stamp, now);
            std::string pad(width - text_columns(keys[i]), ' ');
            fprintf(out, "  %s%s %10" PRIu64 "  %-11s %s\n", keys[i].c_str(), pad.c_str(), e.value,
                    last.c_str(), text_escape(e.help).c_str());
        }
        if (left_out > 0)
            fprintf(out, "  (and %zu at 0)\n", left_out);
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

// One daemon's member; with `prev` (a watch's earlier look, `seconds`
// before) the rates too.
std::string json_daemon(const DaemonStats &s, const DaemonStats *prev, double seconds)
{
    std::vector<std::pair<std::string, std::string>> m = {
        {"file", json_quote(s.path)},
        {"current", s.live ? "true" : "false"},
    };
    if (!s.live)
        m.emplace_back("reason", json_quote(s.why));
    if (!s.read)
        return json_object(m);
    m.emplace_back("pid", std::to_string(s.file.pid));
    m.emplace_back("version", json_quote(s.file.version));
    m.emplace_back("started", std::to_string(s.file.started));
    const std::vector<StatsEntry> &e = s.file.entries;
    m.emplace_back("counters",
                   json_by_name(s, [&](size_t i) { return std::to_string(e[i].value); }));
    m.emplace_back("last", json_by_name(s, [&](size_t i) {
                       return e[i].stamp == 0 || e[i].kind == STATS_GAUGE
                                  ? std::string()
                                  : std::to_string(e[i].stamp);
                   }));
    if (prev != nullptr) {
        m.emplace_back("rates", json_by_name(s, [&](size_t i) {
                           double r = 0;
                           if (!stats_rate(s, i, prev, seconds, r))
                               return std::string();
                           char buf[32];
                           snprintf(buf, sizeof(buf), "%.3f", r);
                           return std::string(buf);
                       }));
    }
    return json_object(m);
}

// Both daemons as one object on one line; with `prev` the rates since it.
void print_json(const StatsSample &now, const StatsSample *prev, FILE *out)
{
    std::vector<std::pair<std::string, std::string>> daemons;
    for (size_t i = 0; i < now.stats.size(); i++) {
        const DaemonStats *p =
            prev != nullptr && i < prev->stats.size() ? &prev->stats[i] : nullptr;
        daemons.emplace_back(now.stats[i].daemon,
                             json_daemon(now.stats[i], p, prev ? now.at - prev->at : 0));
    }
    fprintf(out, "%s\n", json_object(daemons).c_str());
    fflush(out);
}

bool any_read(const std::vector<DaemonStats> &all)
{
    for (const DaemonStats &s : all) {
        if (s.read)
            return true;
    }
    return false;
}

// Reads the options; -1 to go on, or the exit status.
int stats_options_read(int argc, char **argv, StatsOptions &o)
{
    static const option stats_options[] = {
        {"json", no_argument, nullptr, 'j'},        {"prometheus", no_argument, nullptr, 'p'},
        {"changed", no_argument, nullptr, 'C'},     {"all", no_argument, nullptr, 'a'},
        {"watch", required_argument, nullptr, 'w'}, {"count", required_argument, nullptr, 'c'},
        {"help", no_argument, nullptr, 'h'},        {nullptr, 0, nullptr, 0},
    };
    std::vector<char *> words;
    cmdline_options_first(argc, argv, words, "+:h", stats_options);
    int c;
    while ((c = getopt_long(argc, argv, "+:h", stats_options, nullptr)) != -1) {
        switch (c) {
        case 'j':
        case 'p':
            if (o.format != STATS_TEXT)
                return cmdline_usage_error("nuvctl", "stats: --json and --prometheus exclude "
                                                     "each other");
            o.format = c == 'j' ? STATS_JSON : STATS_PROMETHEUS;
            break;
        case 'C':
            o.changed = true;
            break;
        case 'a':
            o.all = true;
            break;
        case 'w':
            if (!cmdline_number(optarg, WATCH_MAX_S, o.watch) || o.watch == 0)
                return cmdline_usage_error("nuvctl", "stats: --watch takes 1 to 86400 seconds");
            break;
        case 'c':
            if (!cmdline_number(optarg, COUNT_MAX, o.count) || o.count == 0)
                return cmdline_usage_error("nuvctl", "stats: --count takes 1 to 1000000");
            break;
        case 'h':
            fputs(STATS_USAGE, stdout);
            return 0;
        default:
            return nuvctl_option_error(c, argv, stats_options);
        }
    }
    if (optind < argc)
        return cmdline_usage_error("nuvctl", "stats takes no operands");
    if (o.count != 0 && o.watch == 0)
        return cmdline_usage_error("nuvctl", "stats: --count needs --watch");
    if (o.watch != 0 && o.format == STATS_PROMETHEUS)
        return cmdline_usage_error("nuvctl", "stats: --watch does not go with --prometheus (a "
                                             "scraper reads the counters themselves)");
    if (o.changed && (o.watch != 0 || o.format != STATS_TEXT))
        return cmdline_usage_error("nuvctl", "stats: --changed goes only with the text form "
                                             "of one look (a watch shows what changed)");
    if (o.all && (o.watch == 0 || o.format != STATS_TEXT))
        return cmdline_usage_error("nuvctl", "stats: --all goes only with --watch in the text "
                                             "form (one look shows every counter)");
    return -1;
}

// The watch: a look every `o.watch` seconds, `o.count` looks or without end.
int stats_watch(const StatsOptions &o)
{
    StatsWatch w = stats_watch_begin(static_cast<unsigned>(o.watch), o.all);
    StatsSample prev = stats_sample();
    for (unsigned long long n = 1;; n++) {
        StatsSample now = n == 1 ? prev : stats_sample();
        if (o.format == STATS_JSON)
            print_json(now, n == 1 ? nullptr : &prev, stdout);
        else
            stats_watch_show(w, now, stdout);
        prev = now;
        if (o.count != 0 && n >= o.count)
            return 0;
        std::this_thread::sleep_for(
            std::chrono::duration<double>(prev.at + static_cast<double>(o.watch) - stats_clock()));
    }
}

} // namespace

int stats_main(int argc, char **argv)
{
    StatsOptions o;
    if (int r = stats_options_read(argc, argv, o); r >= 0)
        return r;
    if (o.watch != 0)
        return stats_watch(o);
    StatsSample now = stats_sample();
    if (o.format == STATS_JSON)
        print_json(now, nullptr, stdout);
    else if (o.format == STATS_PROMETHEUS)
        stats_print_prometheus(now.stats, stdout);
    else
        print_text(now.stats, o.changed, stdout);
    fflush(stdout);
    if (!any_read(now.stats))
        return nuvctl_fail("stats: no statistics file could be read");
    return 0;
}
