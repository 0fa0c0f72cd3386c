#include "tools/nuvctl/stats_watch.h"

#include <chrono>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

#include "tools/nuvctl/text_escape.h"

namespace
{

// The widest a watch draws, whatever the terminal's width.
constexpr int WATCH_WIDTH_MAX = 80;
// The columns of a counter's line on a terminal: its key, value, rate and
// the time of its last count (2 + 34 + 1 + 20 + 1 + 11 + 1 + 10 = 80).
constexpr int KEY_COLUMNS = 34;
constexpr const char *ROW_FORMAT = "  %-*s %20s %11s %-10s";

// Moves the cursor home; clears the line after the cursor; clears the
// screen below it.
constexpr const char *CURSOR_HOME = "\033[H";
constexpr const char *ERASE_LINE = "\033[K";
constexpr const char *ERASE_BELOW = "\033[J";

// The reading of `daemon` in `s`, or nullptr.
const DaemonStats *sample_of(const StatsSample &s, const char *daemon)
{
    for (const DaemonStats &d : s.stats) {
        if (strcmp(d.daemon, daemon) == 0)
            return &d;
    }
    return nullptr;
}

// The entry `i` of `d` as it was in `then`, when `then` is a reading of
// the same run that has it; nullptr otherwise.
const StatsEntry *entry_then(const DaemonStats &d, size_t i, const DaemonStats *then)
{
    if (then == nullptr || !daemon_stats_same_run(d, *then) || i >= then->file.entries.size())
        return nullptr;
    const StatsEntry &e = then->file.entries[i];
    const StatsEntry &now = d.file.entries[i];
    return e.name == now.name && e.label_key == now.label_key && e.label == now.label ? &e
                                                                                      : nullptr;
}

std::string rate_text(double rate)
{
    char buf[32];
    snprintf(buf, sizeof(buf), rate < 1e8 ? "%.1f" : "%.2e", rate);
    return buf;
}

// One line of what a daemon's file says: its run, or why there is none.
std::string daemon_line(const DaemonStats &d)
{
    if (!d.read)
        return std::string(d.daemon) + "  no statistics: " + d.why + " (" + d.path + ")";
    std::string run = std::string(d.daemon) + "  pid " + std::to_string(d.file.pid) + ", version " +
                      text_escape(d.file.version) + ", started " +
                      stats_time_text(d.file.started, "%Y-%m-%d %H:%M:%S");
    return d.live ? run : run + "; not current: " + d.why;
}

// Whether entry `i` of `d` is shown on the terminal: every one with `all`,
// else a failure counter or one that moved since the run's first reading.
bool shown(const StatsWatch &w, const DaemonStats &d, size_t i)
{
    const StatsEntry &e = d.file.entries[i];
    if (w.all || e.kind == STATS_FAILURES)
        return true;
    const StatsEntry *first = entry_then(d, i, sample_of(w.first, d.daemon));
    return first == nullptr || first->value != e.value;
}

// The lines of one screen.
std::vector<std::string> screen_lines(const StatsWatch &w, const StatsSample &now)
{
    std::vector<std::string> lines;
    lines.push_back("nuv counters at " + stats_time_text(now.wall, "%H:%M:%S") + ", every " +
                    std::to_string(w.interval_s) + " s (rates since the last look)");
    char row[256];
    size_t total = 0;
    for (const DaemonStats &d : now.stats) {
        lines.push_back("");
        lines.push_back(daemon_line(d));
        if (!d.read)
            continue;
        const DaemonStats *then = sample_of(w.last, d.daemon);
        double seconds = now.at - w.last.at;
        size_t rows = 0;
        for (size_t i = 0; i < d.file.entries.size(); i++) {
            total++;
            if (!shown(w, d, i))
                continue;
            const StatsEntry &e = d.file.entries[i];
            double r = 0;
            std::string rate = stats_rate(d, i, then, seconds, r) ? rate_text(r) + "/s" : "";
            std::string last = e.kind == STATS_GAUGE ? "" : stats_ago(e.stamp, now.wall);
            snprintf(row, sizeof(row), ROW_FORMAT, KEY_COLUMNS,
                     text_cut(text_escape(stats_entry_key(e)), KEY_COLUMNS).c_str(),
                     std::to_string(e.value).c_str(), rate.c_str(), last.c_str());
            lines.push_back(row);
            rows++;
        }
        if (rows == 0)
            lines.push_back("  nothing moved since " + stats_time_text(w.first.wall, "%H:%M:%S"));
    }
    lines.push_back("");
    lines.push_back(w.all
                        ? "every counter (" + std::to_string(total) + ")"
                        : "what moved since " + stats_time_text(w.first.wall, "%H:%M:%S") +
                              ", and the failure counters; --all for all " + std::to_string(total));
    return lines;
}

// Draws `lines` over the last screen: each cut to the width, as many as
// the height takes with the cursor on the line below them.
void screen_draw(const StatsWatch &w, std::vector<std::string> lines, FILE *out)
{
    size_t room = w.height > 2 ? static_cast<size_t>(w.height) - 1 : 1;
    if (lines.size() > room) {
        size_t hidden = lines.size() - (room - 1);
        lines.resize(room - 1);
        lines.push_back("... " + std::to_string(hidden) +
                        " more lines: a taller terminal "
                        "shows them");
    }
    std::string screen = CURSOR_HOME;
    for (const std::string &l : lines) {
        std::string cut = text_cut(l, static_cast<size_t>(w.width));
        cut.erase(cut.find_last_not_of(' ') + 1);
        screen += cut + ERASE_LINE + "\n";
    }
    screen += ERASE_BELOW;
    fputs(screen.c_str(), out);
}

// The lines of a log of the watch: the daemon's run when it is new or
// changed, then one per counter that changed (every one with `all`; at the
// first reading of a run, every one that is not 0).
void log_lines(const StatsWatch &w, const StatsSample &now, FILE *out)
{
    std::string at = stats_time_text(now.wall, "%Y-%m-%dT%H:%M:%S%z") + " ";
    for (const DaemonStats &d : now.stats) {
        const DaemonStats *then = w.looks == 0 ? nullptr : sample_of(w.last, d.daemon);
        bool same = then != nullptr && daemon_stats_same_run(d, *then);
        if (then == nullptr || then->read != d.read || then->live != d.live || then->why != d.why ||
            (d.read && !same))
            fprintf(out, "%s%s\n", at.c_str(), daemon_line(d).c_str());
        if (!d.read)
            continue;
        double seconds = now.at - w.last.at;
        for (size_t i = 0; i < d.file.entries.size(); i++) {
            const StatsEntry &e = d.file.entries[i];
            const StatsEntry *before = same ? entry_then(d, i, then) : nullptr;
            std::string change;
            if (before != nullptr && before->value != e.value) {
                double r = 0;
                change = e.kind == STATS_GAUGE || e.value < before->value
                             ? " was " + std::to_string(before->value)
                             : " +" + std::to_string(e.value - before->value);
                if (stats_rate(d, i, then, seconds, r))
                    change += " " + rate_text(r) + "/s";
            } else if (!w.all && (before != nullptr || e.value == 0)) {
                continue;
            }
            fprintf(out, "%s%s %s %" PRIu64 "%s\n", at.c_str(), d.daemon,
                    text_escape(stats_entry_key(e)).c_str(), e.value, change.c_str());
        }
    }
}

// Keeps the first reading of each daemon's run: a run that is new since
// the last look starts again from this one.
void keep_first(StatsWatch &w, const StatsSample &now)
{
    if (w.looks == 0) {
        w.first = now;
        return;
    }
    for (DaemonStats &f : w.first.stats) {
        const DaemonStats *d = sample_of(now, f.daemon);
        if (d != nullptr && !daemon_stats_same_run(f, *d))
            f = *d;
    }
}

} // namespace

double stats_clock()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

StatsSample stats_sample()
{
    StatsSample s;
    s.stats = daemon_stats_both();
    s.at = stats_clock();
    s.wall = time(nullptr);
    return s;
}

bool stats_rate(const DaemonStats &now, size_t i, const DaemonStats *then, double seconds,
                double &rate)
{
    const StatsEntry *before = entry_then(now, i, then);
    const StatsEntry &e = now.file.entries[i];
    if (before == nullptr || seconds <= 0 || e.kind == STATS_GAUGE || e.value < before->value)
        return false;
    rate = static_cast<double>(e.value - before->value) / seconds;
    return true;
}

StatsWatch stats_watch_begin(unsigned interval_s, bool all)
{
    StatsWatch w;
    w.interval_s = interval_s;
    w.all = all;
    const char *term = getenv("TERM");
    w.terminal = isatty(STDOUT_FILENO) == 1 && (term == nullptr || strcmp(term, "dumb") != 0);
    return w;
}

void stats_watch_show(StatsWatch &w, const StatsSample &now, FILE *out)
{
    keep_first(w, now);
    if (w.terminal) {
        // The terminal's size at this look: it may have been resized.
        winsize ws{};
        if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0) {
            w.width = ws.ws_col > 0 && ws.ws_col < WATCH_WIDTH_MAX ? ws.ws_col : WATCH_WIDTH_MAX;
            w.height = ws.ws_row > 0 ? ws.ws_row : w.height;
        }
        if (w.looks == 0)
            fputs("\033[2J", out);
        screen_draw(w, screen_lines(w, now), out);
    } else {
        log_lines(w, now, out);
    }
    fflush(out);
    w.last = now;
    w.looks++;
}
