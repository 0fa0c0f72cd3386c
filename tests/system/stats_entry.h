// An entry of a daemon's statistics file as the system tests read it: by
// the key that nuvctl shows ("traps_built", "datagrams_sent[127.0.0.1]").
// Link the target with nuv_utils.
#pragma once

#include <string>

#include "utils/stats.h"

// The entry `key` of the statistics file `path`: true with `*out` set.
inline bool stats_entry_find(const std::string &path, const std::string &key, StatsEntry *out)
{
    StatsFile f;
    std::string err;
    if (stats_read(path, &f, err) != 0)
        return false;
    for (const StatsEntry &e : f.entries) {
        std::string k = e.label_key.empty() ? e.name : e.name + "[" + e.label + "]";
        if (k == key) {
            *out = e;
            return true;
        }
    }
    return false;
}

// The value of the entry `key`; -1 when there is none.
inline long long stats_entry_value(const std::string &path, const std::string &key)
{
    StatsEntry e;
    return stats_entry_find(path, key, &e) ? static_cast<long long>(e.value) : -1;
}
