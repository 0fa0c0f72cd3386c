// The expansions of a counter list. Each group of counters (the channel
// protocol's, proxy/proxy_counters.h; nuvd's, proxy/nuvd_counters.h;
// nuvrev's, proxy/nuvrev_counters.h) is one list, a macro of rows in the
// order of the statistics file:
//
//   COUNTER(name, kind, help)            one entry; its handle stat_NAME
//   FAMILY(name, label_key, kind, help)  a family of entries labelled
//                                        label_key, no entry itself
//   MEMBER(family, label)                one entry of the family; its
//                                        handle stat_FAMILY_LABEL
//
// From that one list are made, with the macros below:
//
//   the names (StatsName, utils/stats.h), in the list's own namespace, which
//   both the daemon and nuvctl read (nuvd_counter::pdus_to_bmc,
//   nuvd_counter::pdus_dropped_too_long, nuvd_counter::pdus_dropped):
//       namespace nuvd_counter {
//       NUVD_COUNTERS(STATS_NAME, STATS_NAME_FAMILY, STATS_NAME_MEMBER)
//       }
//   the handles' declarations, in the daemon's header:
//       NUVD_COUNTERS(STATS_EXTERN, STATS_NOTHING, STATS_EXTERN_MEMBER)
//   their definitions, in its source:
//       NUVD_COUNTERS(STATS_DEFINE, STATS_NOTHING, STATS_DEFINE_MEMBER)
//   and the file's entries, appended to the vector `decls` in scope, with
//   the list's namespace in use (using namespace nuvd_counter):
//       NUVD_COUNTERS(STATS_DECL, STATS_NOTHING, STATS_DECL_MEMBER)
//
// A new counter is one row and its count site, stats_count(stat_NAME),
// and its row in docs/nuvctl.md's table of counters, which a unit test
// holds against the lists.
#pragma once

#include "utils/stats.h"

#define STATS_NAME(n, kind, help) inline constexpr StatsName n{#n, kind, help};
#define STATS_NAME_FAMILY(n, key, kind, help) inline constexpr StatsName n{#n, kind, help, #key};
#define STATS_NAME_MEMBER(f, l)                                                                    \
    inline constexpr StatsName f##_##l{f.name, f.kind, f.help, f.label_key, #l};

#define STATS_EXTERN(n, ...) extern StatsCounter stat_##n;
#define STATS_EXTERN_MEMBER(f, l) extern StatsCounter stat_##f##_##l;

#define STATS_DEFINE(n, ...) StatsCounter stat_##n;
#define STATS_DEFINE_MEMBER(f, l) StatsCounter stat_##f##_##l;

#define STATS_DECL(n, ...) decls.push_back(stats_decl(&stat_##n, n));
#define STATS_DECL_MEMBER(f, l) decls.push_back(stats_decl(&stat_##f##_##l, f##_##l));

// A row that makes nothing in this expansion (a family's own row for the
// handles and entries).
#define STATS_NOTHING(...)
