/*
 * Defines the daemon's counters and makes the statistics file that shows them, the per-destination
 * ones labelled with the trap addresses known at the time of the call. As the file can be made
 * twice, the counts of failed setting reads are taken out before it is opened and added back
 * afterwards.
 */
#include "nuvrev/nuvrev_stats.h"

#include <iterator>

#include "proxy/proxy_stats.h"
#include "utils/run_files.h"

// The array has its full size whatever the configuration; with two addresses loaded, only members
// 0 and 1 are declared in the file.
#define NUVREV_DEFINE_PER_DESTINATION(n, ...) StatsCounter stat_##n[TRAP_DEST_MAX];
// One member per destination, labelled with its address text alone.
#define NUVREV_DECL_PER_DESTINATION(n, ...)                                                        \
    for (size_t i = 0; i < trap_dest_addresses.size() && i < TRAP_DEST_MAX; i++)                   \
        decls.push_back(stats_decl(&stat_##n[i], n, trap_dest_addresses[i].c_str()));

NUVREV_COUNTERS(STATS_DEFINE, STATS_NOTHING, STATS_DEFINE_MEMBER, NUVREV_DEFINE_PER_DESTINATION)

void nuvrev_stats_open()
{
    using namespace nuvrev_counter;
    std::vector<StatsDecl> decls;
    NUVREV_COUNTERS(STATS_DECL, STATS_NOTHING, STATS_DECL_MEMBER, NUVREV_DECL_PER_DESTINATION)
    // The file made again keeps what the failed reads counted in the first.
    StatsCounter *kept[] = {&stat_setting_reads_failed_no_channel,
                            &stat_setting_reads_failed_exchange,
                            &stat_setting_reads_failed_bmc_status};
    uint64_t counts[std::size(kept)] = {};
    // A counter still at stats_unmapped has no earlier file to carry a count from, so it is taken
    // as 0.
    for (size_t i = 0; i < std::size(kept); i++)
        counts[i] = kept[i]->slot == stats_unmapped ? 0 : stats_value(*kept[i]);
    proxy_stats_open(NUVREV_STATS_FILE, "nuvrev", decls);
    for (size_t i = 0; i < std::size(kept); i++) {
        if (counts[i] != 0)
            stats_count(*kept[i], counts[i]);
    }
}
