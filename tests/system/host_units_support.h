// Helpers of the host-description units' tests that run inside the sandbox:
// the library's debug log switched on, the lines it wrote since a mark,
// standard output captured around a call, files and directories made.
#pragma once

#include "tests/support/sandbox_log.h"
#include "utils/debug_log.h"

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace hostunits
{

inline bool write_text(const std::string &path, const std::string &text)
{
    FILE *f = fopen(path.c_str(), "w");
    if (f == nullptr)
        return false;
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    return fclose(f) == 0 && ok;
}

inline std::string read_text(const std::string &path)
{
    std::string out;
    FILE *f = fopen(path.c_str(), "r");
    if (f == nullptr)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        out.append(buf, n);
    fclose(f);
    return out;
}

inline bool file_exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// mkdir -p
inline void make_dirs(const std::string &path)
{
    for (size_t pos = 1; pos != std::string::npos;) {
        pos = path.find('/', pos + 1);
        mkdir(path.substr(0, pos).c_str(), 0755);
    }
}

// Every library message, debug ones included, reaches the log from now on;
// the log is marked so that log_texts() sees only what follows.
inline void debug_all_and_mark()
{
    write_text(DEBUG_SWITCH_FILE, "");
    write_text("/tmp/qelAll.text", "");
    debug_log_refresh();
    syslog_sync();
    syslog_mark();
}

inline void log_mark()
{
    syslog_sync();
    syslog_mark();
}

// The texts logged since the last mark, once all of them have arrived.
inline std::vector<std::string> log_texts()
{
    syslog_sync();
    std::vector<std::string> texts;
    for (const SyslogLine &l : syslog_since_mark())
        texts.push_back(l.text);
    return texts;
}

inline int log_count(const std::vector<std::string> &texts, const std::string &part)
{
    return static_cast<int>(std::count_if(texts.begin(), texts.end(), [&](const std::string &t) {
        return t.find(part) != std::string::npos;
    }));
}

// What `fn` prints on standard output.
inline std::string capture_stdout(const std::function<void()> &fn)
{
    const char *path = "/tmp/hostunits-stdout";
    fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, STDOUT_FILENO);
    close(fd);
    fn();
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    return read_text(path);
}

} // namespace hostunits
