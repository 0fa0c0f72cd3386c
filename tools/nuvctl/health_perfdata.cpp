#include "tools/nuvctl/health_perfdata.h"

#include <cstring>

#include "proxy/nuvd_counters.h"
#include "proxy/nuvrev_counters.h"
#include "tools/nuvctl/text_escape.h"

namespace
{

// The counters the performance data carries, in its order.
struct PerfCounter {
    const char *daemon;
    StatsName counter;
};

const PerfCounter perf_counters[] = {
    {"nuvd", nuvd_counter::pdus_to_bmc},          {"nuvd", nuvd_counter::pdus_to_agent},
    {"nuvd", nuvd_counter::greetings_failed},     {"nuvrev", nuvrev_counter::traps_built},
    {"nuvrev", nuvrev_counter::datagrams_sent},   {"nuvrev", nuvrev_counter::datagrams_failed},
    {"nuvrev", nuvrev_counter::greetings_failed},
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

std::string health_perfdata(const std::vector<DaemonStats> &stats)
{
    std::string perf;
    for (const PerfCounter &c : perf_counters) {
        for (const DaemonStats &s : stats) {
            if (!s.live || strcmp(s.daemon, c.daemon) != 0)
                continue;
            for (const StatsEntry &e : s.file.entries) {
                if (e.name != c.counter.name)
                    continue;
                perf += (perf.empty() ? "" : " ") +
                        perf_label(std::string(s.daemon) + "_" + stats_entry_key(e)) + "=" +
                        std::to_string(e.value) + "c;;;0";
            }
        }
    }
    return perf;
}
