#include "tools/nuvctl/check_perfdata.h"

#include <cstring>

#include "tools/nuvctl/text_escape.h"

namespace
{

// The counters the performance data carries, in its order.
struct PerfCounter {
    const char *daemon;
    const char *name;
};

const PerfCounter perf_counters[] = {
    {"nuvd", "pdus_to_bmc"},        {"nuvd", "pdus_to_agent"},    {"nuvd", "greetings_failed"},
    {"nuvrev", "traps_built"},      {"nuvrev", "datagrams_sent"}, {"nuvrev", "datagrams_failed"},
    {"nuvrev", "greetings_failed"},
};

// A label quoted as the guidelines have it: '=' escaped, a quote doubled;
// '|' escaped too, so that the line's one '|' is the one before the data.
std::string perf_label(const std::string &text)
{
    std::string label = "'";
    for (char c : text_escape(text, "=|"))
        label += c == '\'' ? "''" : std::string(1, c);
    return label + "'";
}

} // namespace

std::string check_perfdata(const std::vector<DaemonStats> &stats)
{
    std::string perf;
    for (const PerfCounter &c : perf_counters) {
        for (const DaemonStats &s : stats) {
            if (!s.live || strcmp(s.daemon, c.daemon) != 0)
                continue;
            for (const StatsEntry &e : s.file.entries) {
                if (e.name != c.name)
                    continue;
                perf += (perf.empty() ? "" : " ") +
                        perf_label(std::string(s.daemon) + "_" + stats_entry_key(e)) + "=" +
                        std::to_string(e.value) + "c;;;0";
            }
        }
    }
    return perf;
}
