/*
 * Collects the state of both daemons, the BMC setting, the pending shutdown and the debug switches
 * into one Report, printed as text or JSON. The section builders read their sources afresh and add
 * rows pairing a label and text for the reader with a key and value for JSON; either pair may be
 * left empty. nuvrev_section() has to read the reverse setting and the SNMP configuration before
 * it adds the process row, because the reason for idling comes from both. status_main() sorts out
 * the options first and hands --check to health_check(), in which case no report is built here.
 */
#include "tools/nuvctl/status.h"

#include "platform/clock.h"
#include "proxy/nuvd_counters.h"
#include "proxy/nuvrev_counters.h"
#include "proxy/proxy_log.h"
#include "proxy/shutdown_record.h"
#include "proxy/shutdown_timer.h"
#include "proxy/snmp_config.h"
#include "proxy/startup.h"
#include "tools/cmdline/cmdline.h"
#include "tools/nuvctl/config_check.h"
#include "tools/nuvctl/daemon_stats.h"
#include "tools/nuvctl/debug_switch.h"
#include "tools/nuvctl/health_check.h"
#include "tools/nuvctl/nuvctl.h"
#include "tools/nuvctl/nuvrev_state.h"
#include "tools/nuvctl/nvram_cmd.h"
#include "tools/nuvctl/procs.h"
#include "tools/nuvctl/text_escape.h"
#include "utils/daemon_files.h"
#include "utils/debug_log.h"
#include "utils/flag_files.h"
#include "utils/nvram.h"
#include "utils/run_files.h"
#include "utils/supported.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sys/stat.h>

namespace
{

// The default of 15 minutes is spelled out in this text, while status_main() passes
// HEALTH_WINDOW_DEFAULT_MIN on; a change of the constant needs a change here too.
const char STATUS_USAGE[] =
    "usage: nuvctl status [--json | --check [--window MINUTES]] [-V|--version]\n"
    "  --check: one line, exit status 0 ok, 1 degraded (failures in the last\n"
    "  MINUTES, default 15), 2 a daemon that should run does not, 3 unknown;\n"
    "  after '|' the delivery counters as performance data\n";

// Gives the bare JSON literal. It must not go through json_quote() as well, or a reader of the
// JSON would get the string "true" in place of a boolean.
std::string json_bool(bool v)
{
    return v ? "true" : "false";
}

std::string json_pids(const std::vector<DaemonProcess> &procs)
{
    // The pids are numbers in text form and stay unquoted, so that they come out as JSON numbers.
    // Without processes the vector is empty, and the caller still reports the key.
    std::vector<std::string> pids;
    for (const DaemonProcess &p : procs)
        pids.push_back(std::to_string(p.pid));
    return json_array(pids);
}

// "present"/"absent" with the path, as one item of a flag file.
void add_flag(ReportSection &s, const char *label, const char *key, const char *path,
              const char *present_text)
{
    // Looked up once, so that the text and the JSON value agree even when the file appears or goes
    // while the row is built.
    bool present = flag_exists(path);
    report_add(s, label, std::string(present ? present_text : "absent") + " (" + path + ")", key,
               json_bool(present));
}

// The daemon's processes with their roles. `idle` (nuvrev's only): why an
// idle nuvrev idles, "" when it does not.
void add_process(ReportSection &s, const char *name, const DaemonStats &st,
                 const std::vector<DaemonProcess> &procs, const std::string &idle)
{
    // The pid in a statistics file that is not live may belong to an earlier run, so 0 goes to the
    // role lookup instead of it.
    int main_pid = st.live ? st.file.pid : 0;
    int listener = static_cast<int>(daemon_stats_value(st, nuvrev_counter::listener_pid));
    std::string roles = procs_roles_text(name, procs, main_pid, listener);
    std::string text = procs.empty() ? "not running" : "running, pid " + roles;
    // The idle text replaces the running one, but the JSON key "running" below depends on the
    // processes alone: an idle nuvrev with a process is still reported as running, and the keys
    // "state" and "idle_reason" tell the difference.
    if (!idle.empty())
        text = "idle, pid " + roles + ": " + idle + "; it waits for the restart marker (" +
               NUVREV_RESTART_FILE + ")";
    report_add(s, "process", text, "running", json_bool(!procs.empty()));
    report_add(s, "", "", "pids", json_pids(procs));
    std::vector<std::string> json_roles;
    for (const DaemonProcess &p : procs)
        json_roles.push_back(
            json_object({{"pid", std::to_string(p.pid)},
                         {"role", json_quote(procs_role(name, p, main_pid, listener))}}));
    report_add(s, "", "", "processes", json_array(json_roles));
    if (st.live)
        report_add(s, "", "", "version", json_quote(st.file.version));
    else
        report_add_null(s, "", "", "version", "no current statistics file: " + st.why);
}

// The daemon's statistics file, one line of what its counters say, the
// time of the last event and the `numbers` behind the line.
void add_summary(ReportSection &s, const DaemonStats &st, const char *label,
                 const std::string &line, const char *last_key, uint64_t last,
                 const std::vector<std::pair<const char *, uint64_t>> &numbers)
{
    // Without a live file the counters are left out altogether rather than reported as zeros. A
    // reader of the JSON has to look at "statistics" first: when it is false, `last_key` and the
    // keys of `numbers` do not exist, and "statistics_reason" says why.
    if (!st.live) {
        std::string why = st.read ? "not current: " + st.why : st.why;
        report_add(s, "statistics", why + " (" + st.path + ")", "statistics", "false");
        report_add(s, "", "", "statistics_reason", json_quote(why));
        return;
    }
    report_add(s, "statistics", "current (" + st.path + ")", "statistics", "true");
    report_add(s, label, line, "", "");
    // A stamp of 0 means that no such event was counted, so it becomes null with a reason; as a
    // number it would read as a time in 1970.
    if (last == 0)
        report_add_null(s, "", "", last_key, "none since the start");
    else
        report_add(s, "", "", last_key, std::to_string(last));
    for (const auto &n : numbers)
        report_add(s, "", "", n.first, std::to_string(n.second));
}

// Adds up the PDU counters of each direction and takes the time of the last request from the
// direction towards the agent. The line is built even when the file is not live; add_summary()
// then drops it. The JSON keys are the counters' own names, so renaming a counter renames its key.
void add_nuvd_summary(ReportSection &s, const DaemonStats &st)
{
    using namespace nuvd_counter;
    uint64_t to_bmc = daemon_stats_sum(st, pdus_to_bmc);
    uint64_t to_agent = daemon_stats_sum(st, pdus_to_agent);
    uint64_t last = daemon_stats_last(st, pdus_to_agent);
    std::string line = std::to_string(to_agent) + " PDUs to the agent, " + std::to_string(to_bmc) +
                       " to the BMC; last request " + stats_ago(last, time(nullptr));
    add_summary(s, st, "relayed", line, "last_request", last,
                {{pdus_to_bmc.name, to_bmc}, {pdus_to_agent.name, to_agent}});
}

void add_nuvrev_summary(ReportSection &s, const DaemonStats &st)
{
    using namespace nuvrev_counter;
    // This counts datagrams, not traps: one trap to two destinations that both take it adds 2.
    uint64_t sent = daemon_stats_sum(st, datagrams_sent);
    // Refused traps count as failed too: 2 failed datagrams and 3 refused traps give "5 failed".
    // The sum has no counter of its own, which is why the JSON keys below are spelled out.
    uint64_t failed = daemon_stats_sum(st, datagrams_failed) + daemon_stats_sum(st, traps_refused);
    uint64_t last = daemon_stats_last(st, traps_built);
    std::string line = std::to_string(sent) + " sent, " + std::to_string(failed) +
                       " failed; last trap " + stats_ago(last, time(nullptr));
    add_summary(s, st, "traps", line, "last_trap", last,
                {{"traps_sent", sent}, {"traps_failed", failed}});
}

// The first line of the count file as nuvd reads it: a decimal number.
void add_hello_count(ReportSection &s)
{
    std::ifstream in(NUVD_HELLO_COUNT_FILE);
    std::string line;
    if (!in || !std::getline(in, line)) {
        std::string why = in ? "empty" : "no count file";
        report_add_null(s, "hello failures", why + " (" + NUVD_HELLO_COUNT_FILE + ")",
                        "hello_failures", why);
        return;
    }
    int count = 0;
    // %d skips leading blanks and ignores what follows the number, so a first line "3 x" counts as
    // 3, while "x 3" is unreadable and ends as null below.
    bool read = sscanf(line.c_str(), "%d", &count) == 1;
    std::string text = read ? std::to_string(count) : "unreadable first line";
    // The warning needs a count above the limit; one that equals it is shown without the warning.
    if (read && count > NUVD_HELLO_FAILURES_MAX)
        text += ": the next connection makes nuvd give up";
    if (read)
        report_add(s, "hello failures", text + " (" + NUVD_HELLO_COUNT_FILE + ")", "hello_failures",
                   std::to_string(count));
    else
        report_add_null(s, "hello failures", text + " (" + NUVD_HELLO_COUNT_FILE + ")",
                        "hello_failures", text);
}

// Reads the statistics once and passes the same reading to the process row and the summary, so
// that both speak of the same run. The empty last argument of add_process() is there because only
// nuvrev has an idle state.
ReportSection nuvd_section()
{
    ReportSection s{"nuvd", "nuvd", {}};
    DaemonStats st = daemon_stats_read("nuvd", NUVD_STATS_FILE);
    add_process(s, "nuvd", st, procs_find("nuvd"), "");
    add_nuvd_summary(s, st);
    add_hello_count(s);
    add_flag(s, "give-up flag", "gave_up", NUVD_GIVE_UP_FILE, "present: nuvd gave up on the BMC");
    return s;
}

// The reverse-mode byte as the daemon reads it, without creating the
// variable when the BMC does not have it: the text of the item, and the
// value (-1 when it was not read, and for a missing variable, which nuvrev
// takes as off, as it takes a value of another length).
struct ReverseSetting {
    std::string text;
    int value = -1;
    // Kept apart from `value` because off does not imply that a byte was read: a byte 00 gives
    // value 0 and off, 05 gives value 5 and not off, and a missing variable gives -1 and off.
    bool off = false; // off as nuvrev takes it, read or missing
};

ReverseSetting reverse_setting_read()
{
    ReverseSetting rs;
    // Without the driver there is no way to ask the BMC, so the read is not tried; `off` stays
    // false, which leaves the setting unknown rather than off.
    if (!startup_driver_present()) {
        rs.text = "not read: no channel driver";
        return rs;
    }
    uint8_t status = 0;
    std::vector<uint8_t> value;
    std::string err;
    // A failed read and a BMC status other than "not found" both leave value at -1 and off at
    // false, the mark of an unknown setting. The length is tested last, before value[0] is used,
    // since an empty answer has no first byte.
    if (nvram_read(EV_REV_MODE, 1, status, value, err) != 0) {
        rs.text = "not read: " + err;
    } else if (status == NVRAM_STATUS_NOT_FOUND) {
        rs.text = std::string(EV_REV_MODE) + " not set: off (nuvrev creates it as 00)";
        rs.off = true;
    } else if (status != 0) {
        // Not an answer: nuvrev reads the setting again until the BMC gives one.
        char buf[64];
        snprintf(buf, sizeof(buf), "not read: BMC status 0x%02x", status);
        rs.text = buf;
    } else if (value.size() != 1) {
        rs.text = std::string(EV_REV_MODE) + " is not one byte: off";
        rs.off = true;
    } else {
        rs.text =
            std::string(EV_REV_MODE) + " = " + hex_text(value) + (value[0] ? ": on" : ": off");
        rs.value = value[0];
        rs.off = value[0] == 0;
    }
    return rs;
}

void add_reverse_setting(ReportSection &s, const ReverseSetting &rs)
{
    // A missing variable or one of the wrong length lands here as well: the JSON value is null
    // with the text as its reason, although the text itself says off.
    if (rs.value < 0)
        report_add_null(s, "reverse setting", rs.text, "reverse_setting", rs.text);
    else
        report_add(s, "reverse setting", rs.text, "reverse_setting", std::to_string(rs.value));
}

// The host SNMP configuration, read as nuvrev reads it at its start
// (`enabled`, config_check_read()'s result).
void add_snmp_config(ReportSection &s, int enabled)
{
    report_add(s, "host SNMP",
               std::string(enabled ? "enabled" : "disabled or unreadable") + " (" +
                   SNMP_CONFIG_FILE + ")",
               "host_snmp_enabled", json_bool(enabled != 0));
    std::vector<std::string> dests;
    // The two vectors run in parallel: entry i of the communities belongs to address i, so both
    // must have the same length. Only the first row carries the label; the others line up under
    // it.
    for (size_t i = 0; i < trap_dest_addresses.size(); i++) {
        const std::string &a = trap_dest_addresses[i];
        const std::string &c = trap_dest_communities[i];
        report_add(s, i == 0 ? "trap destinations" : "",
                   text_escape(a) + ", community \"" + text_escape(c) + "\"", "", "");
        dests.push_back(json_object({{"address", json_quote(a)}, {"community", json_quote(c)}}));
    }
    // With SNMP disabled the row "none" is left out, as the row above already explains the lack of
    // destinations; the JSON array is reported either way, empty if need be.
    if (enabled && dests.empty())
        report_add(s, "trap destinations", "none", "", "");
    report_add(s, "", "", "trap_destinations", json_array(dests));
}

ReportSection nuvrev_section()
{
    ReportSection s{"nuvrev", "nuvrev", {}};
    DaemonStats st = daemon_stats_read("nuvrev", NUVREV_STATS_FILE);
    std::vector<DaemonProcess> procs = procs_find("nuvrev");
    ReverseSetting rs = reverse_setting_read();
    std::vector<SnmpConfigNote> notes;
    int snmp = config_check_read(SNMP_CONFIG_FILE, notes);
    NuvrevState state = nuvrev_state(st, procs);
    // The first argument says whether the setting is known: a byte was read, or its absence counts
    // as off. Without it an unread setting would pass for on, because rs.off is false in that case
    // too.
    std::string idle =
        state == NUVREV_IDLE ? nuvrev_idle_reason(rs.value >= 0 || rs.off, !rs.off, snmp != 0) : "";
    add_process(s, "nuvrev", st, procs, idle);
    // Indexed by NuvrevState, so the words have to stay in the order of its values; a new state
    // needs a word here.
    static const char *const state_words[] = {"not running", "running", "idle"};
    report_add(s, "", "", "state", json_quote(state_words[state]));
    if (!idle.empty())
        report_add(s, "", "", "idle_reason", json_quote(idle));
    add_nuvrev_summary(s, st);
    add_flag(s, "running marker", "running_marker", NUVREV_RUNNING_FILE, "present");
    add_flag(s, "BMC-side stop", "bmc_stop_requested", NUVREV_BMC_STOP_FILE, "requested");
    add_flag(s, "agent-side stop", "agent_stop_requested", NUVREV_QEL_STOP_FILE, "requested");
    add_flag(s, "restart marker", "restart_requested", NUVREV_RESTART_FILE, "present");
    add_reverse_setting(s, rs);
    add_snmp_config(s, snmp);
    return s;
}

// Seconds from now until `due_us` on the monotonic clock, rounded up; 0
// once it has passed.
long long seconds_until(long long due_us)
{
    long long left_us = due_us - clock_monotonic_us();
    // Rounding up keeps a deadline still ahead from showing as 0: 1 us left gives 1 s, 1500000 us
    // give 2 s, and exactly 2000000 us give 2 s.
    return left_us > 0 ? (left_us + 999999) / 1000000 : 0;
}

// The pending command of an order, its deadline and whether it is overdue.
void add_pending_order(ReportSection &s, uint32_t action, long long due_us,
                       const std::string &timer)
{
    std::string command = (action & SHUTDOWN_ACTION_REBOOT) ? "reboot" : "poweroff";
    // Asked of shutdown_order_overdue() and not derived from the seconds left, which are 0 for any
    // deadline that has passed; the two are reported as separate keys. The time overdue is rounded
    // down: 2900000 us late reads "overdue by 2 s".
    bool overdue =
        shutdown_order_overdue(ShutdownOrder{0, due_us, action, ""}, clock_monotonic_us());
    long long left_s = seconds_until(due_us);
    std::string when = overdue ? "overdue by " +
                                     std::to_string((clock_monotonic_us() - due_us) / 1000000) +
                                     " s: no command has run"
                               : "in " + std::to_string(left_s) + " s";
    report_add(s, "pending", command + " " + when + " (" + timer + ")", "pending", "true");
    report_add(s, "", "", "command", json_quote(command));
    report_add(s, "", "", "started", "false");
    report_add(s, "", "", "seconds_left", std::to_string(left_s));
    report_add(s, "", "", "overdue", json_bool(overdue));
}

// The host's pending shutdown, as its timer answers on its socket (without
// the lock, giving up after a second) and as the record in the run-time
// directory holds it.
ReportSection shutdown_section()
{
    ReportSection s{"shutdown", "shutdown", {}};
    std::string sock = run_file_path(SHUTDOWN_SOCKET_FILE);
    // Waits at most 1000 ms, the second that the messages below name; change them together.
    ShutdownPending p = shutdown_query(1000);
    ShutdownRecord r;
    std::string why;
    bool recorded = shutdown_record_read(r, why) == 0;
    std::string command = (p.action & SHUTDOWN_ACTION_REBOOT) ? "reboot" : "poweroff";
    std::string timer = "timer pid " + std::to_string(p.pid);
    // The timer's own answer comes before the record, since it tells what is really counting down.
    // An answer of waiting with no order pending falls through to the record.
    if (p.state == SHUTDOWN_WAITING && p.pending > 0) {
        add_pending_order(s, p.action, p.due_us, timer);
        report_add(s, "", "", "timer_pid", std::to_string(p.pid));
    } else if (p.state == SHUTDOWN_STARTED) {
        report_add(s, "pending", command + " under way: the timer has started it (" + timer + ")",
                   "pending", "true");
        report_add(s, "", "", "command", json_quote(command));
        report_add(s, "", "", "started", "true");
        report_add(s, "", "", "seconds_left", "0");
        report_add(s, "", "", "overdue", "false");
        report_add(s, "", "", "timer_pid", std::to_string(p.pid));
    } else if (recorded && !r.orders.empty()) {
        std::string no_timer = p.state == SHUTDOWN_FAILED
                                   ? "no answer at " + sock + " within 1 s"
                                   : "no timer serves " + sock + ": the daemons start one";
        add_pending_order(s, r.orders.front().action, r.orders.front().due_us, no_timer);
        report_add_null(s, "", "", "timer_pid", no_timer);
    } else if (p.state == SHUTDOWN_FAILED || !recorded) {
        std::string reason = !recorded ? why
                                       : "no answer at " + sock +
                                             " within 1 s, or its directory is not root's alone";
        report_add_null(s, "pending", "unknown: " + reason, "pending", reason);
    } else {
        report_add(s, "pending", "none", "pending", "false");
    }
    return s;
}

// The cache file as the supported-platform check reads it.
ReportSection supported_section()
{
    ReportSection s{"supported check", "supported_cache", {}};
    struct stat st {
    };
    if (stat(KZO_STATUS_FILE, &st) != 0) {
        report_add(s, "cache file",
                   std::string("absent: the next check asks the BMC (") + KZO_STATUS_FILE + ")",
                   "present", "false");
        return s;
    }
    std::string line = supported_cache_line();
    int generation = 0;
    bool matches = supported_cache_generation(line.c_str(), &generation) != 0;
    std::string text = "\"" + line + "\": ";
    text += matches ? "generation " + std::to_string(generation) : "no generation";
    text += ", owner uid " + std::to_string(st.st_uid);
    text += st.st_uid == 0 ? " (trusted)" : " (not trusted: the next check asks the BMC)";
    report_add(s, "cache file", text + " (" + KZO_STATUS_FILE + ")", "present", "true");
    if (matches)
        report_add(s, "", "", "generation", std::to_string(generation));
    else
        report_add_null(s, "", "", "generation", "the first line names no generation");
    report_add(s, "", "", "owner", std::to_string(st.st_uid));
    report_add(s, "", "", "trusted", json_bool(st.st_uid == 0));
    // All three must hold. A file of uid 1000 that names the right generation still has its
    // generation shown above, but "supported" is false.
    report_add(s, "", "", "supported",
               json_bool(st.st_uid == 0 && matches && generation == KZO_SUPPORTED_GENERATION));
    return s;
}

void add_switch(ReportSection &s, const char *label, const char *key, const char *path)
{
    std::string why;
    FlagState state = flag_state(path, why);
    // A switch that is there but does not count as on is reported as off with the reason, so that
    // it can be told from one that is absent; the JSON value is false for both.
    std::string text = state == FLAG_ON ? "on" : state == FLAG_ABSENT ? "off" : "off: " + why;
    report_add(s, label, text + " (" + path + ")", key, json_bool(state == FLAG_ON));
}

ReportSection debug_section()
{
    ReportSection s{"debug switches (each daemon reads them at its start)", "debug", {}};
    add_switch(s, "library", "library", DEBUG_SWITCH_FILE);
    std::vector<std::string> modules = debug_modules_present();
    std::string names;
    std::vector<std::string> json;
    for (const std::string &m : modules) {
        names += (names.empty() ? "" : " ") + m;
        json.push_back(json_quote(m));
    }
    report_add(s, "library modules", names.empty() ? "none" : names, "library_modules",
               json_array(json));
    add_switch(s, "general", "general", PROXY_DEBUG_FILE);
    add_switch(s, "channel dump", "channel_dump", PROXY_CHANNEL_DUMP_FILE);
    add_switch(s, "agentx dump", "agentx_dump", PROXY_AGENTX_DUMP_FILE);
    return s;
}

ReportSection host_section()
{
    ReportSection s{"host", "host", {}};
    bool driver = startup_driver_present() != 0;
    report_add(s, "channel driver",
               std::string(driver ? "present" : "missing") + " (" + KZO_DRIVER_NODE + ")",
               "channel_driver", json_bool(driver));
    return s;
}

} // namespace

std::string supported_cache_line()
{
    std::ifstream in(KZO_STATUS_FILE);
    std::string line;
    std::getline(in, line);
    // getline() removes the line feed only, so a line ending in CR LF keeps its carriage return.
    // The test for an empty line comes first because back() must not be called on an empty string;
    // a file that cannot be opened ends here with "".
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

// The order in the braces is the order of the report, and also the order in which the sources are
// read. They are read one after another, so the sections do not show one single moment.
Report status_report()
{
    return {host_section(),     nuvd_section(),      nuvrev_section(),
            shutdown_section(), supported_section(), debug_section()};
}

int status_main(int argc, char **argv)
{
    // The letters j, c and w are missing from the short options "+:hV", so these work in their
    // long form only. The leading "+" stops at the first operand, and ":" makes a missing argument
    // come back as ':' instead of '?'.
    static const option status_options[] = {
        {"json", no_argument, nullptr, 'j'},         {"check", no_argument, nullptr, 'c'},
        {"window", required_argument, nullptr, 'w'}, {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},      {nullptr, 0, nullptr, 0},
    };
    bool json = false;
    bool check = false;
    // 0 stands for "no --window given", which works because the option itself refuses 0.
    unsigned long long window = 0;
    std::vector<char *> words;
    cmdline_options_first(argc, argv, words, "+:hV", status_options);
    int c;
    while ((c = getopt_long(argc, argv, "+:hV", status_options, nullptr)) != -1) {
        switch (c) {
        case 'j':
            json = true;
            break;
        case 'c':
            check = true;
            break;
        case 'w':
            if (!cmdline_number(optarg, HEALTH_WINDOW_MAX_MIN, window) || window == 0)
                return cmdline_usage_error("nuvctl", "status: --window takes 1 to 10080 minutes");
            break;
        case 'h':
            fputs(STATUS_USAGE, stdout);
            return 0;
        case 'V':
            cmdline_version("nuvctl");
            return 0;
        default:
            return nuvctl_option_error(c, argv, status_options);
        }
    }
    if (optind < argc)
        return cmdline_usage_error("nuvctl", "status takes no operands");
    // Combinations are judged after the loop, so that the options may come in any order.
    if (check && json)
        return cmdline_usage_error("nuvctl", "status: --check and --json exclude each other");
    if (window != 0 && !check)
        return cmdline_usage_error("nuvctl", "status: --window needs --check");
    if (check)
        return health_check(window != 0 ? static_cast<unsigned>(window)
                                        : HEALTH_WINDOW_DEFAULT_MIN);
    Report r = status_report();
    if (json)
        report_print_json(r, stdout);
    else
        report_print_text(r, stdout);
    // Plain status ends with 0 whatever the report says, even with a daemon down; only --check
    // turns the state into an exit status.
    return 0;
}
