/*
 * Expands the one PROXY_COUNTERS list twice, into the counters' definitions and into the
 * declarations a daemon's statistics file opens with, the daemon's own after them, so the two stay
 * in step.
 */
#include "proxy/proxy_stats.h"

#include <syslog.h>

#include "proxy/proxy_log.h"
#include "utils/run_files.h"

PROXY_COUNTERS(STATS_DEFINE, STATS_NOTHING, STATS_DEFINE_MEMBER)

void proxy_stats_open(const char *file, const char *daemon, const std::vector<StatsDecl> &own)
{
    using namespace proxy_counter;
    std::vector<StatsDecl> decls;
    PROXY_COUNTERS(STATS_DECL, STATS_NOTHING, STATS_DECL_MEMBER)
    decls.insert(decls.end(), own.begin(), own.end());
    std::string err;
    if (stats_open(run_file_path(file), daemon, decls, err) != 0)
        proxy_log(LOG_ERR, "%s: statistics file not made: %s\n", daemon, err.c_str());
}
