/*
 * Turns the JSON that nuvctl prints into counter totals and compares five figures with the soak's
 * own account. stats_snapshot flattens the text into paths and values, files the counters under
 * the daemon run they belong to, and rebuilds g_counters from all runs held so far. stats_judge
 * and stats_report both take their figures from comparisons(), so a snapshot has to come first,
 * and the sink's counts and socket drops must be up to date by then.
 */
#include "tests/soak/soak_stats.h"

#include <cstdio>
#include <cstdlib>

#include "tests/soak/soak.h"
#include "tests/soak/soak_accounts.h"
#include "tests/soak/soak_agents.h"
#include "tests/soak/soak_peers.h"
#include "tests/soak/soak_sink.h"
#include "tests/soak/soak_syslog.h"
#include "tests/system/faults_support.h"
#include "tools/json/json_text.h"

std::map<std::string, long long> g_counters;
int g_counter_files = 0;

namespace
{

// The counters of every statistics file read, by daemon, pid and start
// time: a file read again (its daemon still counting) replaces its counts.
std::map<std::string, std::map<std::string, long long>> files_read;

void skip_blanks(const std::string &t, size_t &p)
{
    while (p < t.size() && (t[p] == ' ' || t[p] == '\n' || t[p] == '\t' || t[p] == '\r'))
        p++;
}

// Reads one JSON value at `p` into `flat` as path -> scalar text (objects
// walked, their member names joined by '/'; arrays left out). False on a
// malformed text.
bool read_value(const std::string &t, size_t &p, const std::string &path,
                std::map<std::string, std::string> &flat)
{
    skip_blanks(t, p);
    if (p >= t.size())
        return false;
    if (t[p] == '{') {
        p++;
        for (;;) {
            skip_blanks(t, p);
            if (p < t.size() && t[p] == '}') {
                p++;
                return true;
            }
            std::string name;
            if (p >= t.size() || t[p] != '"' || !json_string_read(t, p, name))
                return false;
            skip_blanks(t, p);
            if (p >= t.size() || t[p] != ':')
                return false;
            p++;
            // The path grows with each level: {"nuvd":{"pid":12}} recurses with "nuvd", then
            // "nuvd/pid", and ends as flat["nuvd/pid"] = "12".
            if (!read_value(t, p, path.empty() ? name : path + "/" + name, flat))
                return false;
            skip_blanks(t, p);
            if (p < t.size() && t[p] == ',')
                p++;
        }
    }
    if (t[p] == '[') {
        // Only square brackets are counted, since objects inside an array are passed over unread.
        // For [1,[2],3] the depth goes 1, 2, 1, 0, and p ends just after the last bracket.
        int depth = 0;
        for (; p < t.size(); p++) {
            if (t[p] == '"') {
                std::string skip;
                if (!json_string_read(t, p, skip))
                    return false;
                // The string reader leaves p past the closing quote, so this step back cancels the
                // loop's p++. Reading strings whole keeps a bracket inside one from changing the
                // depth.
                p--;
            } else if (t[p] == '[') {
                depth++;
            } else if (t[p] == ']' && --depth == 0) {
                p++;
                return true;
            }
        }
        return false;
    }
    if (t[p] == '"') {
        std::string s;
        if (!json_string_read(t, p, s))
            return false;
        flat[path] = s;
        return true;
    }
    // Numbers, true, false and null are kept as raw text with no check of their form; the end of
    // the text closes one too.
    size_t end = t.find_first_of(",}] \n", p);
    if (end == std::string::npos)
        end = t.size();
    flat[path] = t.substr(p, end - p);
    p = end;
    return true;
}

// The sum of the counters whose key starts with `prefix`.
long long sum_of(const std::string &prefix)
{
    long long n = 0;
    // The map is sorted, so keys that share a prefix stand together and the loop can stop at the
    // first mismatch. The prefix "nuvd/timers_started" takes in that key itself and any longer key
    // that begins with it.
    for (auto it = g_counters.lower_bound(prefix);
         it != g_counters.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it)
        n += it->second;
    return n;
}

// The counts that the daemons and the account must agree on: every trap
// datagram that nuvrev counts as sent arrived, and only those (at the sink
// every one, at snmptrapd every one its socket did not drop); nuvd's agent
// connections; the log lines and orders that the daemons carried out.
struct Comparison {
    // Worded to follow a number, because stats_judge puts it straight after the count in its
    // finding.
    const char *what;
    long long counted;
    long long accounted;
};

// Built anew on each call from the current globals. A datagram dropped at snmptrapd's socket was
// sent but never logged, so 100 sent agrees with 97 logged plus 3 dropped.
std::vector<Comparison> comparisons()
{
    return {
        {"trap datagrams sent to 127.0.0.1", stats_count("nuvrev/datagrams_sent/127.0.0.1"),
         g_dest[0].received},
        {"trap datagrams sent to 127.0.0.2", stats_count("nuvrev/datagrams_sent/127.0.0.2"),
         g_dest[1].received + g_dest[1].socket_drops},
        {"agent connections to nuvd", stats_count("nuvd/agent_connections"), g_acc.sessions},
        {"BMC log lines", sum_of("nuvd/bmc_log_lines") + sum_of("nuvrev/bmc_log_lines"),
         g_acc.log_lines.delivered},
        {"BMC shutdown orders", sum_of("nuvd/shutdown_orders") + sum_of("nuvrev/shutdown_orders"),
         g_acc.orders.delivered},
    };
}

} // namespace

void stats_snapshot()
{
    std::string out = g_opt.dir + "/stats.json";
    // Without this, a nuvctl run that wrote nothing would leave the previous snapshot to be read
    // again as new.
    unlink(out.c_str());
    peers_run({NUVCTL_PATH, "stats", "--json"}, out);
    std::string text = faults_read(out);
    std::map<std::string, std::string> flat;
    size_t p = 0;
    // An empty or malformed text leaves the totals as the last good snapshot made them.
    if (!read_value(text, p, "", flat))
        return;
    for (const char *daemon : {"nuvd", "nuvrev"}) {
        std::string d = daemon;
        auto pid = flat.find(d + "/pid");
        auto started = flat.find(d + "/started");
        // A daemon missing from the output adds nothing here, but the counts of its earlier runs
        // stay in files_read.
        if (pid == flat.end() || started == flat.end())
            continue;
        // The start time is part of the key because the system can give a later run the same pid.
        std::map<std::string, long long> &counts =
            files_read[d + " " + pid->second + " " + started->second];
        // Counters only make sense as the run's latest reading: 40, then 55 from the same run,
        // must give 55 and not 95.
        counts.clear();
        // The middle part of the path is dropped, so "nuvd/counters/agent_connections" is stored
        // as "nuvd/agent_connections", the form stats_count looks up.
        std::string prefix = d + "/counters/";
        for (auto it = flat.lower_bound(prefix);
             it != flat.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it)
            counts[d + "/" + it->first.substr(prefix.size())] =
                strtoll(it->second.c_str(), nullptr, 10);
    }
    // Summed from nothing each time, since files_read already holds every run's latest counts. Two
    // runs with 30 and 12 give 42 however often the snapshot is repeated.
    g_counters.clear();
    for (const auto &[file, counts] : files_read) {
        for (const auto &[key, n] : counts)
            g_counters[key] += n;
    }
    g_counter_files = static_cast<int>(files_read.size());
}

long long stats_count(const std::string &key)
{
    // A find, unlike operator[], doesn't add an empty entry for a key that was only asked about.
    auto it = g_counters.find(key);
    return it == g_counters.end() ? 0 : it->second;
}

void stats_judge()
{
    // With no file read, every count would be 0 and the comparisons would report differences that
    // say nothing about the daemons.
    if (g_counter_files == 0) {
        soak_finding("no statistics file of the daemons could be read (nuvctl stats --json)");
        return;
    }
    for (const Comparison &c : comparisons()) {
        // The match must be exact; a difference of one in either direction is a finding.
        if (c.counted != c.accounted)
            soak_finding(std::string("the daemons' counters say ") + std::to_string(c.counted) +
                         " " + c.what + ", the soak's account " + std::to_string(c.accounted));
    }
}

// Only prints: a row marked DIFFER becomes a finding through stats_judge, not here.
void stats_report()
{
    printf("\n== the daemons' counters (nuvctl stats --json, %d statistics files) against the "
           "account\n",
           g_counter_files);
    for (const Comparison &c : comparisons())
        printf("  %-36s counted %9lld   account %9lld%s\n", c.what, c.counted, c.accounted,
               c.counted == c.accounted ? "" : "   DIFFER");
    printf("  besides: nuvrev notifications_bmc %lld, notifications_agent %lld, "
           "bmc_packets_refused %lld, farewell_packets_dropped %lld; timers_started %lld, "
           "timers_aborted %lld (both daemons)\n",
           sum_of("nuvrev/notifications_bmc"), sum_of("nuvrev/notifications_agent"),
           sum_of("nuvrev/bmc_packets_refused"),
           sum_of("nuvd/farewell_packets_dropped") + sum_of("nuvrev/farewell_packets_dropped"),
           sum_of("nuvd/timers_started") + sum_of("nuvrev/timers_started"),
           sum_of("nuvd/timers_aborted") + sum_of("nuvrev/timers_aborted"));
}
