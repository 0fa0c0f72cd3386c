#include "nuvd/nuvd_stats.h"

#include "proxy/proxy_stats.h"
#include "utils/run_files.h"

NUVD_COUNTERS(STATS_DEFINE, STATS_NOTHING, STATS_DEFINE_MEMBER)

void nuvd_stats_open()
{
    using namespace nuvd_counter;
    std::vector<StatsDecl> decls;
    NUVD_COUNTERS(STATS_DECL, STATS_NOTHING, STATS_DECL_MEMBER)
    proxy_stats_open(NUVD_STATS_FILE, "nuvd", decls);
}
