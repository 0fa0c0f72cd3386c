// Helpers of the library's tests: the system-log lines captured by the
// sandbox runner since a mark, and switching the library's debug log on.
#pragma once

#include "tests/support/sandbox_log.h"
#include "utils/debug_log.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using LogLine = SyslogLine;

inline void log_mark()
{
    syslog_sync();
    syslog_mark();
}

// Every line logged since the last log_mark(), once all of them have arrived.
inline std::vector<LogLine> log_since_mark()
{
    syslog_sync();
    return syslog_since_mark();
}

inline std::vector<std::string> log_texts()
{
    std::vector<std::string> texts;
    for (const LogLine &l : log_since_mark())
        texts.push_back(l.text);
    return texts;
}

inline int log_count(const std::vector<std::string> &texts, const std::string &part)
{
    return static_cast<int>(std::count_if(texts.begin(), texts.end(), [&](const std::string &t) {
        return t.find(part) != std::string::npos;
    }));
}

inline void touch_file(const char *path, uid_t owner = 0)
{
    FILE *f = fopen(path, "w");
    if (f != nullptr)
        fclose(f);
    if (chown(path, owner, 0) != 0)
        perror(path);
}

// Every library message, debug ones included, reaches the log.
inline void debug_everything()
{
    touch_file(DEBUG_SWITCH_FILE);
    touch_file(debug_modules[0].file);
    debug_log_refresh();
}

inline void debug_nothing()
{
    unlink(DEBUG_SWITCH_FILE);
    for (const DebugModule &m : debug_modules)
        unlink(m.file);
    debug_log_refresh();
}
