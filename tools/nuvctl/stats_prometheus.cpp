#include "tools/nuvctl/stats_prometheus.h"

#include <set>
#include <string>

#include "tools/nuvctl/text_escape.h"

namespace
{

// A metric family: its HELP and TYPE lines once, then its samples.
struct PromFamily {
    std::string name;
    std::string help;
    const char *type;
    std::vector<std::string> samples;
};

// The families so far, and every sample's name and labels, so that none
// comes twice.
struct PromOutput {
    std::vector<PromFamily> families;
    std::set<std::string> series;
};

bool name_char(char c, bool first, bool colon)
{
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    return letter || (colon && c == ':') || (!first && c >= '0' && c <= '9');
}

// A name of the format: a letter, '_' (or ':' in a metric name) first,
// then those and digits.
bool prom_name_ok(const std::string &name, bool colon)
{
    if (name.empty())
        return false;
    for (size_t i = 0; i < name.size(); i++) {
        if (!name_char(name[i], i == 0, colon))
            return false;
    }
    return true;
}

// A counter's name as the rest of a metric name after "nuv_".
bool metric_part_ok(const std::string &name)
{
    return !name.empty() && prom_name_ok("nuv_" + name, true);
}

// A label name of a family of counters: one the format takes, neither
// reserved (beginning "__") nor the "daemon" label of this output.
bool label_name_ok(const std::string &name)
{
    return prom_name_ok(name, false) && name.compare(0, 2, "__") != 0 && name != "daemon";
}

// A HELP text (\ and line feed escaped) or, with `quote`, a label value
// (\, line feed and " escaped), made UTF-8 first.
std::string prom_escape(const std::string &text, bool quote)
{
    std::string r;
    for (char c : text_utf8(text)) {
        if (c == '\\')
            r += "\\\\";
        else if (c == '\n')
            r += "\\n";
        else if (c == '"' && quote)
            r += "\\\"";
        else
            r += c;
    }
    return r;
}

// Adds one sample to its family; "" or why it cannot be added.
std::string prom_add(PromOutput &out, const std::string &name, const std::string &help,
                     const char *type, const std::string &labels, const std::string &value)
{
    PromFamily *f = nullptr;
    for (PromFamily &x : out.families) {
        if (x.name == name)
            f = &x;
    }
    if (f != nullptr && std::string(f->type) != type)
        return "the metric " + name + " is a " + f->type + " already";
    std::string series = name + "{" + labels + "}";
    if (!out.series.insert(series).second)
        return "a second one of that name and label";
    if (f == nullptr) {
        out.families.push_back(PromFamily{name, help, type, {}});
        f = &out.families.back();
    }
    f->samples.push_back(series + " " + value);
    return "";
}

// Says on standard error which counter is left out and why.
void prom_warn(const DaemonStats &s, const StatsEntry &e, const std::string &why)
{
    fprintf(stderr, "nuvctl: stats: %s: counter %s left out of the Prometheus form: %s\n", s.daemon,
            text_escape(stats_entry_key(e)).c_str(), text_escape(why).c_str());
}

std::string daemon_label(const DaemonStats &s)
{
    return "daemon=\"" + prom_escape(s.daemon, true) + "\"";
}

// Why the names of entry `e` cannot be carried, or "".
std::string entry_names_fault(const StatsEntry &e)
{
    if (!metric_part_ok(e.name))
        return "no metric name (letters, digits, '_' and ':' only)";
    if (!e.label_key.empty() && !label_name_ok(e.label_key))
        return "its label name [" + e.label_key + "] is none the format takes";
    return "";
}

// The value sample of entry `e` of `s`, or with `stamps` the time of its
// last count (of a counter that has counted). False when it is left out,
// with a warning.
bool entry_sample(PromOutput &out, const DaemonStats &s, const StatsEntry &e, bool stamps)
{
    std::string why = entry_names_fault(e);
    if (why.empty()) {
        std::string labels = daemon_label(s);
        if (!e.label_key.empty())
            labels += "," + e.label_key + "=\"" + prom_escape(e.label, true) + "\"";
        std::string base = "nuv_" + e.name;
        std::string help = prom_escape(e.help, false);
        if (!stamps && e.kind == STATS_GAUGE)
            why = prom_add(out, base, help, "gauge", labels, std::to_string(e.value));
        else if (!stamps)
            why = prom_add(out, base + "_total", help, "counter", labels, std::to_string(e.value));
        else if (e.kind != STATS_GAUGE && e.stamp != 0)
            why = prom_add(out, base + "_last_timestamp_seconds", "time of the last count: " + help,
                           "gauge", labels, std::to_string(e.stamp));
    }
    if (!why.empty())
        prom_warn(s, e, why);
    return why.empty();
}

} // namespace

void stats_print_prometheus(const std::vector<DaemonStats> &all, FILE *out)
{
    PromOutput prom;
    for (const DaemonStats &s : all) {
        prom_add(prom, "nuv_daemon_up",
                 "1 when the daemon's statistics file is current (its process runs)", "gauge",
                 daemon_label(s), s.live ? "1" : "0");
        if (s.live)
            prom_add(prom, "nuv_daemon_start_time_seconds",
                     "start time of the daemon's main process, seconds since 1970", "gauge",
                     daemon_label(s), std::to_string(s.file.started));
    }
    // The values first, then the times of the last counts of those kept.
    std::vector<std::vector<bool>> kept(all.size());
    for (size_t d = 0; d < all.size(); d++) {
        for (const StatsEntry &e : all[d].file.entries)
            kept[d].push_back(all[d].live && entry_sample(prom, all[d], e, false));
    }
    for (size_t d = 0; d < all.size(); d++) {
        for (size_t i = 0; i < kept[d].size(); i++) {
            if (kept[d][i])
                entry_sample(prom, all[d], all[d].file.entries[i], true);
        }
    }
    for (const PromFamily &f : prom.families) {
        fprintf(out, "# HELP %s %s\n# TYPE %s %s\n", f.name.c_str(), f.help.c_str(), f.name.c_str(),
                f.type);
        for (const std::string &line : f.samples)
            fprintf(out, "%s\n", line.c_str());
    }
}
